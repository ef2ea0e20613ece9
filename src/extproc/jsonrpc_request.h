// The JSON-RPC request of an MCP request body, as the phase handler reads it,
// and the two forms of its id.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel::mcp {

// Result of MCPFromBody.
struct MCPBody {
  std::string method;
  std::string tool;
  std::string id;  // raw JSON text of "id"
  std::string jsonrpc;
  bool ok = false;
};

// The request's "jsonrpc", "method", raw "id" and "params.name"; not ok
// (and a line on `log`) when the body is empty or not such a JSON object.
MCPBody MCPFromBody(std::string_view body, const log::Logger& log);

// MCPFromBody without the log line, for readers that must not log: the
// JSON-RPC request of an MCP or A2A body. `err` (when given) receives the
// decoder's error of a body that is not such a JSON object.
MCPBody DecodeJSONRPCRequest(std::string_view body, Error* err = nullptr);

// Typed and literal forms of a JSON-RPC id ("string:abc" / "abc",
// "integer:42" / "42"); empty when the id is absent, null, over 128 bytes or
// not a string or 64-bit integer.
std::string RPCID(std::string_view raw);
std::string RPCIDLiteral(std::string_view raw);

}  // namespace tarsel::mcp
