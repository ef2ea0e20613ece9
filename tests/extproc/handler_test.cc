/*
 * Drives the phase handler in memory, with no server or stream: a test builds a request message,
 * passes it in with a StreamState, and checks the response, the state left behind and the decoded
 * body. Request headers fill the state and request bodies yield header stamps or a refusal. The
 * later tests call the helpers directly, covering JSON-RPC ids, the request path, header presence,
 * and the choice of protocol from route metadata.
 */
#include "extproc/handler.h"

#include <gtest/gtest.h>

#include "extproc/headers.h"
#include "extproc/jsonrpc_request.h"
#include "extproc/protocol.h"
#include "support/gateway_process.h"

namespace tarsel::mcp {
namespace {

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using tarsel::testing::Headers;

ProcessingRequest BodyRequest(std::string body) {
  ProcessingRequest req;
  req.mutable_request_body()->set_body(std::move(body));
  return req;
}

// GoogleTest builds a new fixture for each test, so state_ starts out default there but carries
// over between calls within one test.
class HandlerTest : public ::testing::Test {
 protected:
  // Handles `req`, keeping the handler's decode of a request body in
  // decoded_.
  ProcessingResponse Handle(const ProcessingRequest& req, bool mcp = true) {
    // Without the reset, a call that decodes nothing would leave the previous body here, and the
    // non-MCP check that expects decoded_ to be empty would prove nothing.
    decoded_.reset();
    ProcessingResponse resp;
    ic_.Handle(req, state_, mcp, resp, &decoded_);
    return resp;
  }

  PhaseHandler ic_{Config{}, log::Logger()};
  StreamState state_;
  std::optional<MCPBody> decoded_;
};

TEST_F(HandlerTest, RequestHeadersStripClientHeadersOnEveryRoute) {
  // The names sit on both sides of the prefix rule. "x-mcpfoo" lacks the hyphen after "x-mcp" and
  // survives, while the bare "x-mcp-" is removed even with an empty value.
  auto req = Headers({{":path", "/mcp?session=1"},
                      {"X-MCP-Tool", "evil"},
                      {"x-mcp-custom", "1"},
                      {"x-mcpfoo", "keep"},
                      {"x-mcp-", ""},
                      {"x-mcp-hitl", "yes"}});
  for (bool mcp : {false, true}) {
    ProcessingResponse resp = ic_.Handle(req, state_, mcp);
    ASSERT_TRUE(resp.has_request_headers());
    const auto& mut = resp.request_headers().response().header_mutation();
    // Removals come back lower-cased and in request order, so "X-MCP-Tool" is listed as
    // "x-mcp-tool".
    EXPECT_EQ(std::vector<std::string>(mut.remove_headers().begin(),
                                       mut.remove_headers().end()),
              (std::vector<std::string>{"x-mcp-tool", "x-mcp-custom", "x-mcp-",
                                        "x-mcp-hitl"}));
    EXPECT_EQ(mut.set_headers_size(), 0);
    EXPECT_EQ(state_.path, "/mcp");
    EXPECT_TRUE(state_.client_hitl);
    // Stripping happens on both kinds of route, but only an MCP route changes the processing mode,
    // asking for a buffered request body and no response body.
    EXPECT_EQ(resp.has_mode_override(), mcp);
    if (mcp) {
      EXPECT_EQ(resp.mode_override().request_body_mode(),
                envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::
                    BUFFERED);
      EXPECT_EQ(
          resp.mode_override().response_body_mode(),
          envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::NONE);
      // Zero is the enum's DEFAULT, which leaves the proxy's own header mode in force.
      EXPECT_EQ(resp.mode_override().request_header_mode(), 0);
    }
  }
}

TEST_F(HandlerTest, RequestHeadersWithoutClientHeadersStillCarryMutation) {
  ProcessingResponse resp =
      ic_.Handle(Headers({{":path", "/a%2Fb"}}), state_, true);
  ASSERT_TRUE(resp.request_headers().has_response());
  // Tests presence, not content: the mutation message is there although this request has nothing
  // to strip.
  EXPECT_TRUE(resp.request_headers().response().has_header_mutation());
  // The path is kept percent-encoded; decoding %2F would turn one segment into two.
  EXPECT_EQ(state_.path, "/a%2Fb");
  EXPECT_FALSE(state_.client_hitl);
}

TEST_F(HandlerTest, ToolsCallStampsMethodAndTool) {
  ProcessingResponse resp =
      Handle(BodyRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                         R"("params":{"name":"create_issue"}})"));
  ASSERT_TRUE(resp.has_request_body());
  const auto& common = resp.request_body().response();
  // Envoy picks a route before the body is read, so the cached choice has to be dropped for the
  // stamped headers to affect routing.
  EXPECT_TRUE(common.clear_route_cache());
  const auto& sets = common.header_mutation().set_headers();
  ASSERT_EQ(sets.size(), 2);
  EXPECT_EQ(sets[0].header().key(), "x-mcp-method");
  EXPECT_EQ(sets[0].header().raw_value(), "tools/call");
  // The text travels in raw_value alone; Envoy expects only one of the two value fields to be
  // filled.
  EXPECT_EQ(sets[0].header().value(), "");
  EXPECT_EQ(
      sets[0].append_action(),
      envoy::config::core::v3::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
  EXPECT_FALSE(sets[0].has_append());
  EXPECT_EQ(sets[1].header().key(), "x-mcp-tool");
  EXPECT_EQ(sets[1].header().raw_value(), "create_issue");
  EXPECT_FALSE(resp.has_dynamic_metadata());
  ASSERT_TRUE(decoded_.has_value());
  EXPECT_TRUE(decoded_->ok);
  EXPECT_EQ(decoded_->jsonrpc, "2.0");
  EXPECT_EQ(decoded_->method, "tools/call");
  EXPECT_EQ(decoded_->tool, "create_issue");
  EXPECT_EQ(decoded_->id, "1");
}

TEST_F(HandlerTest, UnreadableBodiesStampNothing) {
  struct Case {
    std::string body;
    // Whether the body decoded, which is separate from whether it named a method. "null" and a
    // JSON-RPC result decode but give nothing to stamp; a non-string method, array params or a
    // second object after the first fail the whole body.
    bool ok;
  } cases[] = {
      {"[]", false},
      {"not json", false},
      {"", false},
      {"null", true},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", true},
      {R"({"method":5})", false},
      {R"({"method":"x","params":[]})", false},
      {R"({"method":"x"} {})", false},
  };
  for (const auto& c : cases) {
    state_ = StreamState{};
    ProcessingResponse resp = Handle(BodyRequest(c.body));
    ASSERT_TRUE(resp.has_request_body()) << c.body;
    EXPECT_TRUE(resp.request_body().response().clear_route_cache());
    EXPECT_FALSE(resp.request_body().response().has_header_mutation())
        << c.body;
    EXPECT_FALSE(resp.has_dynamic_metadata());
    // A failed decode is still reported: the optional is filled and its ok flag carries the
    // failure.
    ASSERT_TRUE(decoded_.has_value());
    EXPECT_EQ(decoded_->ok, c.ok) << c.body;
  }
}

TEST_F(HandlerTest, ToolSeparatorSplitsAtFirstOccurrence) {
  struct Case {
    // `name` is what the client sends and `tool` what the header should carry. "a__b__c" is cut
    // after the first "__", leaving "b__c"; a name with no separator passes whole.
    std::string name, tool;
    bool denied = false;
  } cases[] = {{"a__b__c", "b__c"},
               {"__x", "x"},
               {"svc__", ""},
               {"plain", "plain"},
               // The prefix names an invalid destination: refused, not split.
               {"a/b__t", "t", true}};
  for (const auto& c : cases) {
    ProcessingResponse resp = Handle(BodyRequest(
        R"({"method":"tools/call","params":{"name":")" + c.name + R"("}})"));
    ASSERT_EQ(resp.has_immediate_response(), c.denied) << c.name;
    if (c.denied) {
      EXPECT_EQ(static_cast<int>(resp.immediate_response().status().code()),
                403);
      continue;
    }
    const auto& sets =
        resp.request_body().response().header_mutation().set_headers();
    // "svc__" leaves nothing after the separator, so only the method header is set, not a tool
    // header with an empty value.
    if (c.tool.empty()) {
      EXPECT_EQ(sets.size(), 1) << c.name;
    } else {
      ASSERT_EQ(sets.size(), 2) << c.name;
      EXPECT_EQ(sets[1].header().raw_value(), c.tool);
    }
    // The decoded body keeps the full name: for "a__b__c" the header says "b__c" but the decode
    // still says "a__b__c".
    EXPECT_EQ(decoded_->tool, c.name);
  }
}

TEST_F(HandlerTest, OtherPhasesAnswerEmptyResponsesOfTheirPhase) {
  // The phases share one protobuf oneof, so each mutable_ call below replaces the phase set before
  // it and a single request can serve them all.
  ProcessingRequest req;
  req.mutable_response_headers();
  EXPECT_TRUE(ic_.Handle(req, state_, true).has_response_headers());
  req.mutable_response_body();
  EXPECT_TRUE(ic_.Handle(req, state_, true).has_response_body());
  req.mutable_request_trailers();
  EXPECT_TRUE(ic_.Handle(req, state_, true).has_request_trailers());
  req.mutable_response_trailers();
  ProcessingResponse r = ic_.Handle(req, state_, true);
  EXPECT_TRUE(r.has_response_trailers());
  EXPECT_FALSE(r.response_trailers().has_header_mutation());
  // A body on a non-MCP route is not read.
  ProcessingResponse body =
      Handle(BodyRequest(R"({"method":"tools/call"})"), false);
  EXPECT_TRUE(body.has_request_body());
  // Unlike the answer on an MCP route, this one has no inner response, so it does not ask for the
  // route cache to be cleared.
  EXPECT_FALSE(body.request_body().has_response());
  EXPECT_FALSE(decoded_.has_value());
  // No phase at all.
  ProcessingRequest none;
  // With no phase set, an MCP route still gets a request-headers answer, while other routes get a
  // response with nothing set.
  EXPECT_TRUE(ic_.Handle(none, state_, true).has_request_headers());
  EXPECT_EQ(ic_.Handle(none, state_, false).response_case(),
            ProcessingResponse::RESPONSE_NOT_SET);
}

TEST(RequestIDForms, TypedAndLiteral) {
  // The length boundary: 126 letters plus two quotes make 128 characters of raw JSON, which is
  // accepted; one letter more is refused in both forms.
  std::string id128 = "\"" + std::string(126, 'a') + "\"";
  std::string id129 = "\"" + std::string(127, 'a') + "\"";
  struct Case {
    // The typed form tags the kind and normalizes integers, so "007" becomes "integer:7"; the
    // literal keeps the digits as sent. An empty string id is "string:" when typed, but its
    // literal looks the same as that of an unusable id. Integers must fit in 64 signed bits:
    // 9223372036854775808 is one too large.
    std::string raw, typed, literal;
  } cases[] = {
      {"", "", ""},
      {"null", "", ""},
      {"\"abc\"", "string:abc", "abc"},
      {"\"\"", "string:", ""},
      {"\"a\\u0041\"", "string:aA", "aA"},
      {"42", "integer:42", "42"},
      {" 42\n", "integer:42", "42"},
      {"-0", "integer:0", "-0"},
      {"007", "integer:7", "007"},
      {"1.5", "", ""},
      {"1e3", "", ""},
      {"true", "", ""},
      {"{}", "", ""},
      {"[1]", "", ""},
      {"9223372036854775808", "", ""},
      {"-9223372036854775808", "integer:-9223372036854775808",
       "-9223372036854775808"},
      {"\"unterminated", "", ""},
      {id128, "string:" + std::string(126, 'a'), std::string(126, 'a')},
      {id129, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RPCID(c.raw), c.typed) << c.raw;
    EXPECT_EQ(RPCIDLiteral(c.raw), c.literal) << c.raw;
  }
}

TEST(RequestPath, FirstPathEntryCounts) {
  extproc::HttpHeaders h;
  EXPECT_EQ(RequestPath(nullptr), "");
  EXPECT_EQ(RequestPath(&h), "");
  auto* e = h.mutable_headers()->add_headers();
  e->set_key(":PATH");
  e->set_value("/v?x");
  // With both fields set, value wins over raw_value, and the query is cut: "/v?x" gives "/v". The
  // upper-case key shows that names match without regard to case.
  e->set_raw_value("/raw");
  auto* e2 = h.mutable_headers()->add_headers();
  e2->set_key(":path");
  // A decoy: a lookup that skipped an empty first entry would return "/second" in the last check.
  e2->set_raw_value("/second");
  EXPECT_EQ(RequestPath(&h), "/v");
  e->clear_value();
  EXPECT_EQ(RequestPath(&h), "/raw");
  e->clear_raw_value();
  EXPECT_EQ(RequestPath(&h), "");  // only the first entry counts
}

TEST(ClientHeaders, HITLPresence) {
  envoy::config::core::v3::HeaderMap m;
  EXPECT_FALSE(HeaderValuePresent(nullptr, "x-mcp-hitl"));
  auto* a = m.add_headers();
  a->set_key("X-MCP-HITL");
  EXPECT_FALSE(HeaderValuePresent(&m, "x-mcp-hitl"));  // empty value
  auto* b = m.add_headers();
  b->set_key("x-mcp-hitl");
  // Here the search does go past an empty entry: the first header has no value, yet the second one
  // makes the name count as present.
  b->set_value("1");
  EXPECT_TRUE(HeaderValuePresent(&m, "X-Mcp-Hitl"));
  EXPECT_FALSE(HeaderValuePresent(&m, ""));
}

// Route metadata in the layout a selector names directly and in a stock
// proxy's layout.
class ProtocolSelection : public ::testing::Test {
 protected:
  static google::protobuf::Value Str(const std::string& s) {
    google::protobuf::Value v;
    v.set_string_value(s);
    return v;
  }
  // Empty arguments leave the field out instead of storing an empty string, so blank cells in the
  // decision table mean a missing field.
  static google::protobuf::Struct Selector(const std::string& protocol,
                                           const std::string& version) {
    google::protobuf::Struct s;
    if (!protocol.empty()) (*s.mutable_fields())["protocol"] = Str(protocol);
    if (!version.empty()) (*s.mutable_fields())["version"] = Str(version);
    return s;
  }
  // Takes a Value, not a Struct, so that a test can put a plain string where a selector struct
  // belongs.
  static google::protobuf::Struct RouteStruct(
      const google::protobuf::Value& selector) {
    google::protobuf::Struct route;
    auto& fm = (*route.mutable_fields())["filter_metadata"];
    (*fm.mutable_struct_value()->mutable_fields())["tarsel.ai.observation"] =
        selector;
    return route;
  }
  static google::protobuf::Value StructValue(
      const google::protobuf::Struct& s) {
    google::protobuf::Value v;
    *v.mutable_struct_value() = s;
    return v;
  }
};

// The version matters only for a2a, which needs exactly "0.2" or "1.0" and otherwise becomes
// unknown; "mcp" with version "9" stays mcp and reports no version. Protocol names are
// case-sensitive.
TEST_F(ProtocolSelection, DecisionTable) {
  struct Case {
    std::string protocol, version, want, want_version;
  } cases[] = {
      {"mcp", "9", "mcp", ""},       {"rest", "", "rest", ""},
      {"a2a", "0.2", "a2a", "0.2"},  {"a2a", "1.0", "a2a", "1.0"},
      {"a2a", "0.3", "unknown", ""}, {"a2a", "", "unknown", ""},
      {"MCP", "", "unknown", ""},    {"", "", "unknown", ""},
  };
  for (const auto& c : cases) {
    ProcessingRequest req;
    (*req.mutable_attributes())["xds.route_metadata"] =
        RouteStruct(StructValue(Selector(c.protocol, c.version)));
    RouteProtocol p = SelectedProtocol(req);
    EXPECT_EQ(ProtocolName(p.protocol), c.want)
        << c.protocol << "/" << c.version;
    EXPECT_EQ(A2AVersionName(p.version), c.want_version);
  }
  // No metadata at all means MCP, whereas a selector that is present but empty or of the wrong
  // kind means unknown.
  ProcessingRequest none;
  EXPECT_EQ(SelectedProtocol(none).protocol, Protocol::kMCP);
  ProcessingRequest str;
  (*str.mutable_attributes())["xds.route_metadata"] = RouteStruct(Str("rest"));
  EXPECT_EQ(SelectedProtocol(str).protocol, Protocol::kUnknown);
}

TEST_F(ProtocolSelection, StockProxyLayout) {
  // As a Struct under the filter's entry.
  ProcessingRequest req;
  // In this layout the attribute is keyed by the filter's name and the route metadata is a field
  // inside it, one level deeper than in the direct layout. Later assignments through this
  // reference replace that field.
  auto& filter = (*req.mutable_attributes())["envoy.filters.http.ext_proc"];
  (*filter.mutable_fields())["xds.route_metadata"] =
      StructValue(RouteStruct(StructValue(Selector("rest", ""))));
  EXPECT_EQ(SelectedProtocol(req).protocol, Protocol::kREST);

  // As the protobuf text form of the route's Metadata, with a typed entry
  // of a type this process does not know.
  (*filter.mutable_fields())["xds.route_metadata"] = Str(
      R"(filter_metadata { key: "tarsel.ai.observation" value { fields { )"
      R"(key: "protocol" value { string_value: "a2a" } } fields { key: )"
      R"("version" value { string_value: "1.0" } } } } typed_filter_metadata )"
      R"({ key: "x" value { [type.googleapis.com/acme.Unknown] { a: 1 } } })");
  // The unknown typed entry must not spoil the parse: the selector ahead of it still yields both
  // protocol and version.
  RouteProtocol p = SelectedProtocol(req);
  EXPECT_EQ(p.protocol, Protocol::kA2A);
  EXPECT_EQ(p.version, A2AVersion::k10);

  // No selector in the route metadata: MCP.
  (*filter.mutable_fields())["xds.route_metadata"] =
      Str(R"(filter_metadata { key: "other" value { } })");
  EXPECT_EQ(SelectedProtocol(req).protocol, Protocol::kMCP);
}

}  // namespace
}  // namespace tarsel::mcp
