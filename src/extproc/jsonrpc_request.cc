#include "extproc/jsonrpc_request.h"

#include <charconv>
#include <cstdint>

#include "base/utf8.h"
#include "core/json/decoder.h"

namespace tarsel::mcp {
namespace {

struct mcpParams {
  std::string Name;
};
struct mcpRequest {
  std::string JSONRPC;
  std::string Method;
  std::string ID;
  mcpParams Params;
};

const json::Shape<mcpParams> kParamsShape{
    json::String("name", &mcpParams::Name)};
const json::Shape<mcpRequest> kRequestShape{
    json::String("jsonrpc", &mcpRequest::JSONRPC),
    json::String("method", &mcpRequest::Method),
    json::Raw("id", &mcpRequest::ID),
    json::Object("params", &mcpRequest::Params, kParamsShape),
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
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() ||
      p != digits.data() + digits.size() ||
      (digits[0] == '-' && digits.size() == 1))
    return IDKind::kNone;
  *text = std::to_string(v);
  return IDKind::kInteger;
}

}  // namespace

std::string rpcID(std::string_view raw) {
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

std::string rpcIDLiteral(std::string_view raw) {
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

mcpBody decodeJSONRPCRequest(std::string_view body, Error* err) {
  mcpBody out;
  mcpRequest req;
  if (Error e = json::Decode(body, kRequestShape, req)) {
    if (err != nullptr) *err = std::move(e);
    return out;
  }
  out.method = std::move(req.Method);
  out.tool = std::move(req.Params.Name);
  out.id = std::move(req.ID);
  out.jsonrpc = std::move(req.JSONRPC);
  out.ok = true;
  return out;
}

mcpBody mcpFromBody(std::string_view body, const log::Logger& log) {
  if (body.empty()) {
    log.Debug("request-body phase: empty body");
    return mcpBody();
  }
  Error err;
  mcpBody out = decodeJSONRPCRequest(body, &err);
  if (!out.ok)
    log.Warn("request-body phase: cannot parse MCP JSON-RPC", {{"error", err}});
  return out;
}

}  // namespace tarsel::mcp
