/*
 * Decodes a JSON-RPC body into an MCPBody and turns the raw id into its typed or literal form.
 * MCPFromBody adds logging around DecodeJSONRPCRequest, which leaves the id as JSON text; RPCID
 * and RPCIDLiteral interpret that text later through ParseID.
 */
#include "extproc/jsonrpc_request.h"

#include <charconv>
#include <cstdint>

#include "base/utf8.h"
#include "core/json/decoder.h"

namespace tarsel::mcp {
namespace {

struct MCPParams {
  std::string name;
};
struct MCPRequest {
  std::string jsonrpc;
  std::string method;
  // Kept as raw JSON, so that the string "42" and the number 42 stay distinct.
  std::string id;
  MCPParams params;
};

const json::Shape<MCPParams> kParamsShape{
    json::String("name", &MCPParams::name)};
// Uses kParamsShape, which must be defined above it to be initialised first.
const json::Shape<MCPRequest> kRequestShape{
    json::String("jsonrpc", &MCPRequest::jsonrpc),
    json::String("method", &MCPRequest::method),
    json::Raw("id", &MCPRequest::id),
    json::Object("params", &MCPRequest::params, kParamsShape),
};

enum class IDKind { kNone, kString, kInteger };

// Shared rules of the two id forms; `text` receives the decoded string or
// the canonical integer.
IDKind ParseID(std::string_view raw, std::string* text) {
  std::string_view t = base::utf8::TrimSpace(raw);
  if (t.empty() || t.size() > 128 || t == "null") return IDKind::kNone;
  if (t[0] == '"') {
    json::StringField field;
    if (json::DecodeValue(t, field, text)) return IDKind::kNone;
    return IDKind::kString;
  }
  std::string_view digits = t;
  // from_chars does not accept a leading plus sign.
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must use up the whole text: "1.5" stops at the point and "1e3" at the 'e', so
  // neither is an id. 9223372036854775808 is out of range for int64_t.
  if (digits.empty() || ec != std::errc() ||
      p != digits.data() + digits.size() ||
      (digits[0] == '-' && digits.size() == 1))
    return IDKind::kNone;
  *text = std::to_string(v);
  return IDKind::kInteger;
}

}  // namespace

std::string RPCID(std::string_view raw) {
  std::string text;
  switch (ParseID(raw, &text)) {
    case IDKind::kString:
      return "string:" + text;
    case IDKind::kInteger:
      return "integer:" + text;
    case IDKind::kNone:
      break;
  }
  return "";
}

// An integer keeps its source spelling here, whereas RPCID rewrites it: "007" gives "007" here and
// "integer:7" there.
std::string RPCIDLiteral(std::string_view raw) {
  std::string text;
  switch (ParseID(raw, &text)) {
    case IDKind::kString:
      return text;
    case IDKind::kInteger:
      return std::string(base::utf8::TrimSpace(raw));
    case IDKind::kNone:
      break;
  }
  return "";
}

MCPBody DecodeJSONRPCRequest(std::string_view body, Error* err) {
  MCPBody out;
  MCPRequest req;
  // On failure the partly filled `req` is dropped, so the caller sees empty fields and ok false.
  // `err` is written only in this case.
  if (Error e = json::Decode(body, kRequestShape, req)) {
    if (err != nullptr) *err = std::move(e);
    return out;
  }
  out.method = std::move(req.method);
  out.tool = std::move(req.params.name);
  out.id = std::move(req.id);
  out.jsonrpc = std::move(req.jsonrpc);
  out.ok = true;
  return out;
}

MCPBody MCPFromBody(std::string_view body, const log::Logger& log) {
  // An empty body is logged at debug level only, while one that fails to parse is a warning.
  if (body.empty()) {
    log.Debug("request-body phase: empty body");
    return MCPBody();
  }
  Error err;
  MCPBody out = DecodeJSONRPCRequest(body, &err);
  if (!out.ok)
    log.Warn("request-body phase: cannot parse MCP JSON-RPC", {{"error", err}});
  return out;
}

}  // namespace tarsel::mcp
