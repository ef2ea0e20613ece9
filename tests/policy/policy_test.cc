/*
 * Exercises the decoding of expected-headers policies and the two decisions taken from them:
 * whether to insert the HITL header and whether to restore the one a client sent. Decode runs a
 * JSON text through the decoder with a capturing logger and returns the document with its
 * warnings. The document then goes to the decision functions with path, destination and tool, and
 * for insertion the method as well. Other tests call the rule helpers directly, on hand-built
 * rules or on decoded ones, and the last ones feed the decoder deep nesting and costly patterns.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarsel::mcp {
namespace {

// Keeps every record with its string attributes.
class CaptureSink : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };
  std::string RenderBound(const log::Attr&) const override { return ""; }
  void Write(log::Level level, std::string_view msg, std::string_view,
             std::span<const log::Attr> attrs) override {
    Record r{level, std::string(msg), {}};
    for (const log::Attr& a : attrs) {
      // Attributes of other types are left out; looking one up by name later gives an empty
      // string.
      if (auto* s = std::get_if<std::string_view>(&a.value))
        r.attrs[std::string(a.key)] = std::string(*s);
    }
    records.push_back(std::move(r));
  }
  std::vector<Record> records;
};

struct Decoded {
  std::shared_ptr<const ExpectedHeadersEnvelope> doc;
  std::vector<CaptureSink::Record> logs;
};

// A null document covers blank and rejected texts alike; only the logs tell them apart. The
// records are copied out, so the result does not depend on the sink.
Decoded Decode(std::string_view value, const Config& cfg = DefaultConfig()) {
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  auto doc = DecodeExpectedHeaders(value, cfg, logger);
  return {doc, sink->records};
}

// The document of the HITL decision cases, with its three header rules
// replaceable one by one.
std::string Policy(const std::string& method_rule, const std::string& tool_rule,
                   const std::string& hitl_rule,
                   const std::string& path = R"("/mcp")") {
  // The path is pasted as raw JSON with its own quotes, so a caller can add members: passing "",
  // "Path": "/mcp" gives an empty path followed by the alternate key.
  return R"({"paths": [{"path": )" + path + R"(, "headers": [)" + method_rule +
         ", " + tool_rule + ", " + hitl_rule + "]}]}";
}
const std::string kMethod =
    R"({"name": "x-mcp-method", "exact": "tools/call"})";
const std::string kTool = R"({"name": "x-mcp-tool", "regex": "^create_"})";
const std::string kHITL = R"({"name": "x-mcp-hitl", "present": true})";
// Built at start-up from the three strings above. Initialisation follows the order in the file, so
// moving this line ahead of them would read strings not yet constructed.
const std::string kBase = Policy(kMethod, kTool, kHITL);

TEST(PolicyDecision, InsertAndRestore) {
  struct Case {
    std::string label;
    std::string doc;
    std::string path, destination, method, tool;
    bool insert;   // ShouldInsertHITL
    bool restore;  // ShouldRestoreClientHITL
  };
  const std::string kDestTool =
      R"({"name": "x-mcp-tool", "regex": "^create_", "destinationName": "GitHub"})";
  // In the base document the method must equal tools/call, the tool must match ^create_ and
  // x-mcp-hitl must be marked present, all within one path rule. Restoring skips the method, so
  // tools/list gives false and true. The pattern ^$ gives the reverse: an empty tool matches for
  // insertion, but restoring wants a tool name. The later-path case drops the first 11 characters
  // of kBase, {"paths": [, and its last two, then closes the text again.
  const Case cases[] = {
      {"all three expectations met", kBase, "/mcp", "github", "tools/call",
       "create_issue", true, true},
      {"no server prefix", kBase, "/mcp", "", "tools/call", "create_issue",
       true, true},
      {"path differs by a slash", kBase, "/mcp/", "github", "tools/call",
       "create_issue", false, false},
      {"path differs in case", kBase, "/MCP", "github", "tools/call",
       "create_issue", false, false},
      {"other method: only a client flag comes back", kBase, "/mcp", "github",
       "tools/list", "create_issue", false, true},
      {"tool not matched", kBase, "/mcp", "github", "tools/call", "delete_repo",
       false, false},
      {"pattern search is unanchored",
       Policy(kMethod, R"({"name": "x-mcp-tool", "regex": "create"})", kHITL),
       "/mcp", "", "tools/call", "batch_create_x", true, true},
      {"rule destination folds case", Policy(kMethod, kDestTool, kHITL), "/mcp",
       "github", "tools/call", "create_issue", true, true},
      {"rule destination needs a prefix", Policy(kMethod, kDestTool, kHITL),
       "/mcp", "", "tools/call", "create_issue", false, false},
      {"rule destination differs", Policy(kMethod, kDestTool, kHITL), "/mcp",
       "gitlab", "tools/call", "create_issue", false, false},
      {"present false, Present true",
       Policy(kMethod, kTool,
              R"({"name": "x-mcp-hitl", "present": false, "Present": true})"),
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"present false alone",
       Policy(kMethod, kTool, R"({"name": "x-mcp-hitl", "present": false})"),
       "/mcp", "", "tools/call", "create_issue", false, false},
      {"present is per rule name",
       Policy(kMethod, kTool, R"({"name": "x-mcp-other", "present": true})"),
       "/mcp", "", "tools/call", "create_issue", false, false},
      {"pattern that does not compile",
       Policy(kMethod, R"({"name": "x-mcp-tool", "regex": "("})", kHITL),
       "/mcp", "", "tools/call", "create_issue", false, false},
      {"exact or pattern, either matches",
       Policy(kMethod,
              R"({"name": "x-mcp-tool", "exact": "x", "regex": "^create_"})",
              kHITL),
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"exact is byte for byte",
       Policy(R"({"name": "x-mcp-method", "exact": "Tools/Call"})", kTool,
              kHITL),
       "/mcp", "", "tools/call", "create_issue", false, true},
      {"alternates used when primaries are empty",
       Policy(
           R"({"name": "", "Name": "x-mcp-method", "exact": "", "Exact": "tools/call"})",
           R"({"Name": "x-mcp-tool", "regex": "", "Regex": "^create_"})",
           R"({"name": " ", "Name": "x-mcp-hitl", "Present": true})"),
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"name trimmed and lower-cased",
       Policy(kMethod, R"({"name": " X-MCP-Tool\t", "regex": "^create_"})",
              kHITL),
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"blank name falls back to Name",
       Policy(kMethod,
              R"({"name": "  ", "Name": "x-mcp-tool", "regex": "^create_"})",
              kHITL),
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"Path used when path is empty",
       Policy(kMethod, kTool, kHITL, R"("", "Path": "/mcp")"), "/mcp", "",
       "tools/call", "create_issue", true, true},
      {"Path still limits the rule",
       Policy(kMethod, kTool, kHITL, R"("", "Path": "/mcp")"), "/other", "",
       "tools/call", "create_issue", false, false},
      {"no path applies everywhere", Policy(kMethod, kTool, kHITL, R"("")"),
       "/anything", "", "tools/call", "create_issue", true, true},
      {"rules of two path rules never combine",
       R"({"paths": [{"path": "/mcp", "headers": [)" + kMethod + ", " + kTool +
           R"(]}, {"path": "/mcp", "headers": [)" + kHITL + "]}]}",
       "/mcp", "", "tools/call", "create_issue", false, false},
      {"a later path rule can match",
       R"({"paths": [{"path": "/mcp", "headers": []}, )" +
           kBase.substr(11, kBase.size() - 13) + "]}",
       "/mcp", "", "tools/call", "create_issue", true, true},
      {"restore needs a tool",
       Policy(kMethod, R"({"name": "x-mcp-tool", "regex": "^$"})", kHITL),
       "/mcp", "", "tools/call", "", true, false},
      {"empty document", "null", "/mcp", "", "tools/call", "create_issue",
       false, false},
  };
  const Config cfg = DefaultConfig();
  for (const Case& c : cases) {
    Decoded d = Decode(c.doc);
    // A null document would turn both decisions down whatever the rules say, so the cases that
    // expect false need this check to mean anything.
    ASSERT_NE(d.doc, nullptr) << c.label;
    // This holds for the case with the broken pattern "(" too: a pattern that does not compile
    // matches nothing, and the decoder logs no warning about it.
    EXPECT_TRUE(d.logs.empty()) << c.label;
    EXPECT_EQ(ShouldInsertHITL(d.doc.get(), cfg, c.path, c.destination,
                               c.method, c.tool),
              c.insert)
        << c.label;
    EXPECT_EQ(ShouldRestoreClientHITL(d.doc.get(), cfg, c.path, c.destination,
                                      c.tool),
              c.restore)
        << c.label;
  }
}

TEST(PolicyDecision, WithoutDocumentNeverStamps) {
  const Config cfg = DefaultConfig();
  EXPECT_FALSE(ShouldInsertHITL(nullptr, cfg, "/mcp", "", "tools/call", "x"));
  EXPECT_FALSE(ShouldRestoreClientHITL(nullptr, cfg, "/mcp", "", "x"));
}

TEST(PolicyDecision, UsesTheConfiguredHeaderNames) {
  Decoded d = Decode(kBase);
  ASSERT_NE(d.doc, nullptr);
  Config cfg = DefaultConfig();
  // The document was decoded under the default names, yet the change takes effect, as header names
  // are looked up at decision time. No rule is named x-tool, so insertion fails for want of a tool
  // match.
  cfg.tool_header = "x-tool";
  EXPECT_FALSE(ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call",
                                "create_issue"));
  cfg = DefaultConfig();
  cfg.tool_header = "X-MCP-TOOL";  // configured names compare lower-cased
  EXPECT_TRUE(ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call",
                               "create_issue"));
}

TEST(PolicyRules, HandBuiltRulesBehaveLikeDecodedOnes) {
  // Rules that did not come through the decoder are derived at evaluation.
  std::vector<ExpectedHeaderRule> rules(2);
  // The first rule has an untrimmed name and leaves its destination and pattern to the alternate
  // fields, so trimming, lower-casing and fallback must all work without the decoder.
  rules[0].name = " X-MCP-Tool ";
  rules[0].destination_name_alt = "GitHub";
  rules[0].regex_alt = "_issue$";
  rules[1].name_alt = "x-mcp-hitl";
  rules[1].present_alt = true;
  // The pattern _issue$ is searched for anywhere: it finds the end of create_issue and nothing in
  // create_pr. An empty destination cannot satisfy a rule that names one.
  EXPECT_TRUE(MatchesAnyRule(rules, "github", "x-mcp-tool", "create_issue"));
  EXPECT_FALSE(MatchesAnyRule(rules, "github", "x-mcp-tool", "create_pr"));
  EXPECT_FALSE(MatchesAnyRule(rules, "", "x-mcp-tool", "create_issue"));
  // This rule names no destination, so it applies whatever the request's is, and the queried name
  // is compared without regard to case.
  EXPECT_TRUE(HasPresentTrue(rules, "anything", "X-MCP-HITL"));
  EXPECT_FALSE(HasPresentTrue(rules, "github", "x-mcp-tool"));
}

TEST(PolicyRules, NameAndDestination) {
  struct Case {
    ExpectedHeaderRule rule;
    std::string name, destination;
  };
  auto rule = [](std::string name, std::string name_alt, std::string dest,
                 std::string dest_alt) {
    ExpectedHeaderRule r;
    r.name = std::move(name);
    r.name_alt = std::move(name_alt);
    r.destination_name = std::move(dest);
    r.destination_name_alt = std::move(dest_alt);
    return r;
  };
  const Case cases[] = {
      {rule(" X-MCP-Tool ", "ignored", " GitHub ", "ignored"), "x-mcp-tool",
       "GitHub"},
      {rule("\t\u3000", " X-Alt ", "\u00a0", " Alt "), "x-alt", "Alt"},
      {rule("", "", "", ""), "", ""},
      // Unicode lower case: the Kelvin sign and dotted capital I become ASCII.
      {rule("X-\u212Aey-\u0130D", "", "", ""), "x-key-id", ""},
      {rule("X-\u00c9T\u00c9", "", "", ""), "x-\u00e9t\u00e9", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleName(c.rule), c.name) << c.rule.name;
    EXPECT_EQ(RuleDestination(c.rule), c.destination) << c.rule.name;
  }
}

TEST(PolicyRules, DestMatchesFoldsUnicode) {
  struct Case {
    std::string rule, destination;
    bool want;
  };
  // An empty rule destination accepts anything, but a named one does not accept an empty request.
  // Nothing is trimmed here, so "github " differs from "github", and '.' and '(' are plain
  // characters, not pattern syntax.
  const Case cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"GitHub", "github", true},
      {"github", "gitlab", false},
      {"github", "", false},
      {"github", "github ", false},
      {"\u212Aube", "KUBE", true},             // Kelvin sign folds to k
      {"kube", "\u212Aube", true},             // also from the request's side
      {"\u017Fvc", "SVC", true},               // long s folds to s
      {"\u03a3\u03c3", "\u03c3\u03c2", true},  // the three sigmas
      {"\u00c9t\u00e9", "\u00e9T\u00c9", true},
      {"Stra\u00dfe", "STRASSE", false},  // simple folding, not full
      {"\u0130", "i", false},             // dotted I has no simple folding
      {"a.c", "abc", false},              // compared as a literal
      {"(", "(", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DestMatches(c.rule, c.destination), c.want)
        << c.rule << " vs " << c.destination;
  }
  // The same comparison through a decoded document.
  Decoded d = Decode(
      R"({"paths": [{"headers": [{"name": "x-mcp-hitl", "present": true,
          "destinationName": "\u212Aube"}]}]})");
  ASSERT_NE(d.doc, nullptr);
  const auto& rules = d.doc->paths[0].headers;
  EXPECT_TRUE(HasPresentTrue(rules, "KUBE", "x-mcp-hitl"));
  EXPECT_TRUE(HasPresentTrue(rules, "kube", "x-mcp-hitl"));
  EXPECT_FALSE(HasPresentTrue(rules, "cube", "x-mcp-hitl"));
}

TEST(PolicyDecode, BlankAndBrokenValues) {
  struct Case {
    std::string value;
    bool warn;  // false: silently absent
  };
  // Unicode white space counts as blank. The text must hold one JSON value and no more, so "{} {}"
  // fails, and so does a NUL after "{}", which needs the explicit length of 3 to be in the string.
  // Types are not converted: neither "true" nor 1 is a boolean.
  const Case cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"\u00a0\u3000", false},
      {"{", true},
      {"not json", true},
      {"[]", true},
      {"\"paths\"", true},
      {"{} {}", true},
      {"{}x", true},
      {std::string("{}\0", 3), true},
      {R"({"paths": {}})", true},
      {R"({"paths": [1]})", true},
      {R"({"paths": [{"path": 1}]})", true},
      {R"({"paths": [{"headers": {}}]})", true},
      {R"({"paths": [{"headers": [{"name": ["x"]}]}]})", true},
      {R"({"paths": [{"headers": [{"present": "true"}]}]})", true},
      {R"({"paths": [{"headers": [{"Present": 1}]}]})", true},
      // A mismatch late in the document rejects everything before it.
      {R"({"paths": [{"path": "/mcp", "headers": [{"name": "x-mcp-hitl",
          "present": true}]}, {"path": false}]})",
       true},
  };
  Config cfg = DefaultConfig();
  cfg.expected_headers_metadata = "X-Policy";
  for (const Case& c : cases) {
    Decoded d = Decode(c.value, cfg);
    EXPECT_EQ(d.doc, nullptr) << c.value;
    if (!c.warn) {
      EXPECT_TRUE(d.logs.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(d.logs.size(), 1u) << c.value;
    EXPECT_EQ(d.logs[0].level, log::Level::kWarn);
    EXPECT_EQ(d.logs[0].msg, "cannot parse expected-headers metadata");
    EXPECT_EQ(d.logs[0].attrs["key"], "X-Policy");  // as configured
    // Indexing a missing key yields an empty string, so this also fails if the attribute was not
    // logged.
    EXPECT_FALSE(d.logs[0].attrs["error"].empty()) << c.value;
  }
}

// Keys match without regard to case, except that the capitalised spelling is a field of its own:
// PATH and pAth set path, while Path sets path_alt. When a key repeats, the last one wins. Unknown
// members are skipped whole, so the "paths" nested inside "ignored" has no effect.
TEST(PolicyDecode, MembersKeysAndRepeats) {
  Decoded d = Decode(R"( {
    "ignored": {"deep": [[{"paths": 1}]]},
    "PATHS": [
      {"PATH": "/a", "Path": "/b", "pAth": "/c", "HEADERS": [
        {"NAME": "n1", "Name": "alt", "DESTINATIONNAME": "d1",
         "DestinationName": "d2", "EXACT": "e1", "Exact": "e2",
         "REGEX": "r1", "Regex": "r2", "PRESENT": true, "Present": false,
         "unknown": [1, {"x": null}]},
        {"name": "a", "name": "b", "present": true, "present": null,
         "exact": "x", "exact": null, "Present": null},
        null
      ]},
      {"path": "/p", "headers": [{"name": "first"}], "headers": [{"name": "last"}]},
      {"path": null, "headers": null}
    ]
  } )");
  ASSERT_NE(d.doc, nullptr);
  EXPECT_TRUE(d.logs.empty());
  ASSERT_EQ(d.doc->paths.size(), 3u);

  const ExpectedPathRule& p0 = d.doc->paths[0];
  EXPECT_EQ(p0.path, "/c");  // the last of PATH and pAth
  EXPECT_EQ(p0.path_alt, "/b");
  ASSERT_EQ(p0.headers.size(), 3u);
  const ExpectedHeaderRule& h0 = p0.headers[0];
  EXPECT_EQ(h0.name, "n1");
  EXPECT_EQ(h0.name_alt, "alt");
  EXPECT_EQ(h0.destination_name, "d1");
  EXPECT_EQ(h0.destination_name_alt, "d2");
  EXPECT_EQ(h0.exact, "e1");
  EXPECT_EQ(h0.exact_alt, "e2");
  EXPECT_EQ(h0.regex, "r1");
  EXPECT_EQ(h0.regex_alt, "r2");
  EXPECT_EQ(h0.present, std::optional<bool>(true));
  EXPECT_EQ(h0.present_alt, std::optional<bool>(false));

  const ExpectedHeaderRule& h1 = p0.headers[1];
  EXPECT_EQ(h1.name, "b");
  EXPECT_EQ(h1.present, std::nullopt);  // null after true: absent
  EXPECT_EQ(h1.present_alt, std::nullopt);
  // The null after "x" clears the text instead of leaving the earlier value.
  EXPECT_EQ(h1.exact, "");
  EXPECT_EQ(p0.headers[2].name, "");  // a null rule is an empty rule

  // The second "headers" list replaces the first; appending would leave two rules.
  ASSERT_EQ(d.doc->paths[1].headers.size(), 1u);
  EXPECT_EQ(d.doc->paths[1].headers[0].name, "last");
  EXPECT_EQ(d.doc->paths[2].path, "");
  EXPECT_TRUE(d.doc->paths[2].headers.empty());
}

TEST(PolicyDecode, HostileDocumentsStayBounded) {
  const Config cfg = DefaultConfig();
  // Deep nesting inside an ignored member decodes; inside a typed one it is
  // a type mismatch.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100,000 open brackets could exhaust the stack of a decoder that recurses for each level.
  // Inside an unknown member the depth is not an error either.
  Decoded ok = Decode(R"({"x": )" + deep + R"(, "paths": []})");
  ASSERT_NE(ok.doc, nullptr);
  EXPECT_EQ(Decode(R"({"paths": )" + deep + "}").doc, nullptr);

  // A pattern that backtracks exponentially elsewhere; RE2 stays linear.
  Decoded d = Decode(
      Policy(kMethod, R"({"name": "x-mcp-tool", "regex": "^(a+)+$"})", kHITL));
  ASSERT_NE(d.doc, nullptr);
  std::string tool(100000, 'a');
  EXPECT_TRUE(
      ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call", tool));
  // The final 'b' makes the match fail, which is where a backtracking engine would try the
  // countless ways of splitting the run of 'a' between the two loops.
  tool += 'b';
  EXPECT_FALSE(
      ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call", tool));

  // A pattern nested as deep as a metadata value allows compiles and works.
  std::string nested = std::string(8000, '(') + "a" + std::string(8000, ')');
  d = Decode(Policy(kMethod,
                    R"({"name": "x-mcp-tool", "regex": ")" + nested + R"("})",
                    kHITL));
  ASSERT_NE(d.doc, nullptr);
  // A pattern that fails to compile matches nothing, so the positive result shows that the 8,000
  // nested groups were compiled.
  EXPECT_TRUE(
      ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call", "xa"));
  EXPECT_FALSE(
      ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call", "b"));
}

TEST(PolicyDecode, LargeProgramsShareOneBudgetPerDocument) {
  const Config cfg = DefaultConfig();
  // Hundreds of large programs ahead of the rule that would match: once the
  // document's budget is spent, later patterns count as not compiling, so a
  // hostile document cannot hold a stream for seconds.
  std::string big;
  // Each of these patterns wants 300 word characters and then a 'q', which create_issue lacks, so
  // none of them can match by itself. The doubled backslash is JSON's spelling of a single one.
  for (int i = 0; i < 200; ++i)
    big += R"({"name": "x-mcp-tool", "regex": "\\w{300}q"}, )";
  std::string doc = R"({"paths": [{"path": "/mcp", "headers": [)" + big +
                    kMethod + ", " + kTool + ", " + kHITL + "]}]}";
  Decoded d = Decode(doc);
  // Spending the budget does not reject the document; it only takes the later patterns out of
  // play.
  ASSERT_NE(d.doc, nullptr);
  // The pattern in kTool would match create_issue, but it stands after the large programs and
  // finds no budget left, so the tool expectation is not met.
  EXPECT_FALSE(ShouldInsertHITL(d.doc.get(), cfg, "/mcp", "", "tools/call",
                                "create_issue"));
  // The same rules without the large programs in front still match.
  Decoded small = Decode(kBase);
  EXPECT_TRUE(ShouldInsertHITL(small.doc.get(), cfg, "/mcp", "", "tools/call",
                               "create_issue"));
}

}  // namespace
}  // namespace tarsel::mcp
