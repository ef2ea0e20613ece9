/*
 * Runs configuration JSON through ParseConfig and compares the outcome with expected text, one
 * table of inputs per topic. Render flattens a result, whether error, nothing or a settings tree,
 * into one string, so RunTable can check the tree and the error wording with the same comparison.
 * Otlp supplies the endpoint part for both the metrics and the tracing section. SplitHostPort and
 * the two enabled queries are tested directly, without Render, because they return a host and port
 * pair or a plain yes or no. The tests share only constants and these helpers, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config/observability.h"

namespace tarsel::config {
namespace {

// A compact, comparable rendering of a parse result: the tree ("-" for an
// absent member) or the error text.
std::string Otlp(const std::optional<OTLPExport>& o) {
  if (!o) return "-";
  // Quoting keeps blanks around the endpoint visible, so a trimmed endpoint would not match a row
  // that expects it kept as given.
  return Quote(o->endpoint) + (o->insecure ? "/insecure" : "/tls");
}

// Unwraps two layers in order: first whether parsing succeeded, then whether it produced any
// settings. The order matters, since the value may be read only after ok() and the inner optional
// only when it is filled. The result is "error: ..." for a failure, "none" for an empty optional,
// and the tree otherwise.
std::string Render(const Result<std::optional<Observability>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (!*r) return "none";
  const Observability& o = **r;
  std::string s = "metrics=";
  if (!o.metrics) {
    s += "-";
  } else {
    const Metrics& m = *o.metrics;
    s += "{enabled=";
    // This flag has three states: !m.enabled asks whether it was set at all, and *m.enabled reads
    // its value. An unset flag shows as "-", which keeps it distinct from an explicit false.
    s += !m.enabled ? "-" : (*m.enabled ? "true" : "false");
    s += " port=";
    // A port of 0 is a real setting and prints as 0, while "-" means that no port was given.
    s += m.prometheus ? std::to_string(m.prometheus->port) : "-";
    s += " otlp=" + Otlp(m.otlp) + "}";
  }
  s += " tracing=";
  if (!o.tracing) {
    s += "-";
  } else {
    const Tracing& t = *o.tracing;
    s += "{enabled=";
    // Unlike the metrics flag this one has no unset state, so a missing Enabled and an explicit
    // false render alike.
    s += t.enabled ? "true" : "false";
    s += " otlp=" + Otlp(t.otlp);
    // std::to_string writes six decimals, so 0.25 becomes 0.250000 and negative zero becomes
    // -0.000000. Rows that accept a ratio must use this form; ratios inside error messages are
    // formatted by the parser instead.
    s += " ratio=" + std::to_string(t.sample_ratio);
    s += " content=";
    s += t.capture_content ? "true" : "false";
    s += "}";
  }
  return s;
}

// Settings exist but both sections are absent. This differs from "none", where ParseConfig
// returned no settings object at all.
constexpr char kDefaults[] = "metrics=- tracing=-";
// Decoder wording is its own; only the prefix is ours.
constexpr char kDecodeError[] = "error: invalid observability JSON: ";

struct Case {
  std::string raw;
  std::string want;  // Render() output; kDecodeError matches as a prefix
};

// Failures are reported with EXPECT and the raw input, so one bad row does not hide the rows after
// it.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = Render(ParseConfig(c.raw));
    // Prefix matching applies only when the expected text is exactly kDecodeError. A row that adds
    // anything to it is compared in full.
    if (c.want == kDecodeError) {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with".
      EXPECT_EQ(got.rfind(kDecodeError, 0), 0u) << c.raw << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.raw;
    }
  }
}

// Blank input yields no settings object, whereas null and {} yield an empty one. A section set to
// null counts as absent.
TEST(ParseConfig, BlankNullAndUnknownKeysKeepDefaults) {
  RunTable({
      {"", "none"},
      {" \n\t \r\n", "none"},
      // Unicode white space is blank too (NBSP, ideographic space).
      {"\u00a0\u3000", "none"},
      {"null", kDefaults},
      {" {} ", kDefaults},
      // Settings under an extra enclosing key are not seen.
      {R"({"Observability":{"Metrics":{"Enabled":false}}})", kDefaults},
      {R"({"Metrics":null,"Tracing":null})", kDefaults},
  });
}

// Key case is ignored, and null or empty values for Port, Path, SemconvSchema and CustomLabels
// pass as unset. In the merge row, Enabled:false from the first object survives beside the
// endpoint from the second, which renders as tls because Insecure was not given.
TEST(ParseConfig, MetricsSection) {
  RunTable({
      {R"({"metrics":{"prometheus":{"port":0}}})",
       "metrics={enabled=- port=0 otlp=-} tracing=-"},
      // A Prometheus object without a port leaves the default port.
      {R"({"Metrics":{"Prometheus":{}}})",
       "metrics={enabled=- port=- otlp=-} tracing=-"},
      {R"({"Metrics":{"Prometheus":{"Path":"/metrics"}}})",
       "metrics={enabled=- port=- otlp=-} tracing=-"},
      {R"({"Metrics":{"Prometheus":{"Port":null,"Path":""}}})",
       "metrics={enabled=- port=- otlp=-} tracing=-"},
      {R"({"Metrics":{"Enabled":false,"Prometheus":{"Port":65535},
           "SemconvSchema":"1.37.0","CustomLabels":[],
           "OTLP":{"Endpoint":"collector:4317","Insecure":true}}})",
       "metrics={enabled=false port=65535 otlp=\"collector:4317\"/insecure} "
       "tracing=-"},
      {R"({"Metrics":{"SemconvSchema":"","CustomLabels":null}})",
       "metrics={enabled=- port=- otlp=-} tracing=-"},
      // A repeated object merges into the earlier one, in any case spelling.
      {R"({"Metrics":{"Enabled":false},
           "metrics":{"OTLP":{"Endpoint":"collector:4317"}}})",
       "metrics={enabled=false port=- otlp=\"collector:4317\"/tls} "
       "tracing=-"},
      // A later scalar replaces the earlier one.
      {R"({"Metrics":{"Enabled":false,"ENABLED":true}})",
       "metrics={enabled=true port=- otlp=-} tracing=-"},
  });
}

// Each faulty setting has its own message, and a document with several faults reports just one.
// The last rows pin that order by removing earlier faults: with a bad port present the port is
// reported, without the Prometheus object the schema is, and with only an endpoint and a ratio at
// fault the endpoint is.
TEST(ParseConfig, MetricsChecksInOrder) {
  const std::string port =
      "error: observability config: Observability.Metrics.Prometheus.Port ";
  const std::string path =
      "error: observability config: Observability.Metrics.Prometheus.Path ";
  // The port rows sit on the edges: 65536 and -1 are the first values outside the range.
  // 2147483647 is the largest signed 32-bit number, so it still decodes and reaches the range
  // check.
  RunTable({
      {R"({"Metrics":{"Prometheus":{"Port":65536}}})",
       port + "65536 is invalid (0 disables, otherwise 1-65535)"},
      {R"({"Metrics":{"Prometheus":{"Port":-1}}})",
       port + "-1 is invalid (0 disables, otherwise 1-65535)"},
      // Checked even when metrics are off.
      {R"({"Metrics":{"Enabled":false,"Prometheus":{"Port":2147483647}}})",
       port + "2147483647 is invalid (0 disables, otherwise 1-65535)"},
      {R"({"Metrics":{"Prometheus":{"Path":"/metrics/"}}})",
       path + "\"/metrics/\" is not configurable; the scrape path is fixed at "
              "/metrics"},
      {R"({"Metrics":{"Prometheus":{"Path":"/st\"ats\n"}}})",
       path + "\"/st\\\"ats\\n\" is not configurable; the scrape path is fixed "
              "at /metrics"},
      {R"({"Metrics":{"SemconvSchema":"1.36.0"}})",
       "error: observability config: Observability.Metrics.SemconvSchema "
       "\"1.36.0\" is not supported (only 1.37.0 is implemented)"},
      {R"({"Metrics":{"CustomLabels":["tenant"]}})",
       "error: observability config: Observability.Metrics.CustomLabels is "
       "not implemented; remove it (no promoted labels are emitted)"},
      {R"({"Metrics":{"OTLP":{"Endpoint":"[::1"}}})",
       "error: observability config: Observability.Metrics.OTLP.Endpoint "
       "\"[::1\" is invalid (want host:port): address [::1: missing ']' in "
       "address"},
      // The first failing check wins: port, path, schema, labels, endpoint,
      // then the tracing section.
      {R"({"Metrics":{"OTLP":{"Endpoint":"x"},"CustomLabels":["a"],
           "SemconvSchema":"2","Prometheus":{"Path":"/x","Port":70000}},
           "Tracing":{"SampleRatio":5}})",
       port + "70000 is invalid (0 disables, otherwise 1-65535)"},
      {R"({"Metrics":{"OTLP":{"Endpoint":"x"},"CustomLabels":["a"],
           "SemconvSchema":"2"}})",
       "error: observability config: Observability.Metrics.SemconvSchema "
       "\"2\" is not supported (only 1.37.0 is implemented)"},
      {R"({"Metrics":{"OTLP":{"Endpoint":"x"}},"Tracing":{"SampleRatio":5}})",
       "error: observability config: Observability.Metrics.OTLP.Endpoint "
       "\"x\" is invalid (want host:port): address x: missing port in "
       "address"},
  });
}

// An endpoint of blanks counts as not set: it is accepted while tracing is off and gives the
// missing endpoint error when tracing is on. The ratio is checked before the endpoint, so a ratio
// of 5 beside endpoint "x" reports the ratio. A malformed endpoint is refused even with tracing
// disabled.
TEST(ParseConfig, TracingSection) {
  const std::string ratio =
      "error: observability config: Observability.Tracing.SampleRatio ";
  const std::string no_endpoint =
      "error: observability config: Observability.Tracing.Enabled is true "
      "but no OTLP.Endpoint is set (tracing has no pull endpoint)";
  RunTable({
      {R"({"Tracing":{"Enabled":true,"SampleRatio":0.25,"CaptureContent":true,
           "OTLP":{"Endpoint":"collector:4317","Insecure":true}}})",
       "metrics=- tracing={enabled=true otlp=\"collector:4317\"/insecure "
       "ratio=0.250000 content=true}"},
      {R"({"Tracing":{"SampleRatio":0}})",
       "metrics=- tracing={enabled=false otlp=- ratio=0.000000 "
       "content=false}"},
      {R"({"Tracing":{"SampleRatio":1,"OTLP":{"Endpoint":"  "}}})",
       "metrics=- tracing={enabled=false otlp=- ratio=1.000000 "
       "content=false}"},
      // The ratio prints in its shortest form, and is checked when off.
      {R"({"Tracing":{"SampleRatio":-0.01}})",
       ratio + "-0.01 must be in [0,1]"},
      {R"({"Tracing":{"Enabled":false,"SampleRatio":1.01}})",
       ratio + "1.01 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":2}})", ratio + "2 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":1.5}})", ratio + "1.5 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":-0.25}})",
       ratio + "-0.25 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":100000}})",
       ratio + "100000 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":1234567}})",
       ratio + "1.234567e+06 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":-1E-5}})",
       ratio + "-1e-05 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":1e300}})",
       ratio + "1e+300 must be in [0,1]"},
      {R"({"Tracing":{"SampleRatio":5,"OTLP":{"Endpoint":"x"}}})",
       ratio + "5 must be in [0,1]"},
      // Too small for a double: the zero it rounds to, sign included, which
      // is not below 0. Numbers and cut strings in unknown keys are ignored.
      {R"({"Tracing":{"Enabled":true,"SampleRatio":1e-400,
           "OTLP":{"Endpoint":"collector:4317"}}})",
       "metrics=- tracing={enabled=true otlp=\"collector:4317\"/tls "
       "ratio=0.000000 content=false}"},
      {R"({"Tracing":{"SampleRatio":-1e-400}})",
       "metrics=- tracing={enabled=false otlp=- ratio=-0.000000 "
       "content=false}"},
      {R"({"Tracing":{"Note":1e400,"Label":"\ud83d","SampleRatio":0.5}})",
       "metrics=- tracing={enabled=false otlp=- ratio=0.500000 "
       "content=false}"},
      {R"({"Tracing":{"Enabled":true}})", no_endpoint},
      {R"({"Tracing":{"Enabled":true,"OTLP":{"Endpoint":"   "}}})",
       no_endpoint},
      {R"({"Tracing":{"Enabled":false,"OTLP":{"Endpoint":"collector"}}})",
       "error: observability config: Observability.Tracing.OTLP.Endpoint "
       "\"collector\" is invalid (want host:port): address collector: "
       "missing port in address"},
  });
}

TEST(ParseConfig, OTLPEndpoints) {
  const std::string bad =
      "error: observability config: Observability.Tracing.OTLP.Endpoint ";
  // The endpoint is pasted into the JSON without escaping, so pass only text that needs no escapes
  // inside a JSON string.
  auto doc = [](const std::string& endpoint) {
    return R"({"Tracing":{"OTLP":{"Endpoint":")" + endpoint + R"("}}})";
  };
  // The argument must already carry its quotes, as Otlp prints them. The rest of the string holds
  // what tracing shows when only an endpoint is given.
  auto ok = [](const std::string& quoted) {
    return "metrics=- tracing={enabled=false otlp=" + quoted +
           "/tls ratio=0.000000 content=false}";
  };
  // Two kinds of rejection differ in their endings. When splitting fails, the splitter's reason
  // follows "(want host:port)", as for a:b:4317. An empty host or port splits without error, as in
  // "collector:" or "[]:4317", and is refused afterwards, so no reason follows.
  RunTable({
      {doc("collector:4317"), ok("\"collector:4317\"")},
      {doc("[::1]:4317"), ok("\"[::1]:4317\"")},
      // Kept exactly as given; the port is not checked to be a number.
      {doc(" collector:otlp"), ok("\" collector:otlp\"")},
      {doc("a:b:4317"), bad + "\"a:b:4317\" is invalid (want host:port): "
                              "address a:b:4317: too many colons in address"},
      {doc("collector:"), bad + "\"collector:\" is invalid (want host:port)"},
      {doc(":4317"), bad + "\":4317\" is invalid (want host:port)"},
      {doc("[]:4317"), bad + "\"[]:4317\" is invalid (want host:port)"},
      {doc("a]:4317"), bad + "\"a]:4317\" is invalid (want host:port): "
                             "address a]:4317: unexpected ']' in address"},
  });
}

// Integers must be written plainly: 9106.0 and 1e3 are whole numbers but are still refused for
// Port. The last row shows that decoding finishes before any check runs, since otherwise port -1
// would be reported instead of the wrongly typed Enabled.
TEST(ParseConfig, DecodingFailures) {
  RunTable({
      {"{", kDecodeError},
      {"{} {}", kDecodeError},
      {"[]", kDecodeError},
      {R"("Metrics")", kDecodeError},
      {R"({"Metrics":{"Prometheus":{"Port":9106.0}}})", kDecodeError},
      {R"({"Metrics":{"Prometheus":{"Port":1e3}}})", kDecodeError},
      {R"({"Metrics":{"Prometheus":{"Port":"9106"}}})", kDecodeError},
      // Outside the signed 32-bit range: a decoding error, not a bad port.
      {R"({"Metrics":{"Prometheus":{"Port":2147483648}}})", kDecodeError},
      {R"({"Metrics":{"Enabled":"false"}})", kDecodeError},
      {R"({"Metrics":{"CustomLabels":"tenant"}})", kDecodeError},
      {R"({"Metrics":{"CustomLabels":[1]}})", kDecodeError},
      {R"({"Tracing":{"SampleRatio":"0.5"}})", kDecodeError},
      // Beyond the double range: a decoding error, not a bad ratio.
      {R"({"Tracing":{"SampleRatio":1e400}})", kDecodeError},
      {R"({"Tracing":{"SampleRatio":-1e400}})", kDecodeError},
      {R"({"Tracing":{"OTLP":{"Insecure":1}}})", kDecodeError},
      {R"({"Tracing":[]})", kDecodeError},
      // A type error after a failing check still rejects the whole input.
      {R"({"Metrics":{"Prometheus":{"Port":-1}},"Tracing":{"Enabled":1}})",
       kDecodeError},
  });
  // The decoder's error stays attached as the cause.
  auto r = ParseConfig(R"({"Tracing":{"Enabled":"yes"}})");
  // ASSERT leaves the test here on success, because the lines below read an error that would not
  // exist.
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().cause().ok());
  // Comparing against the attached cause pins how the message is composed without fixing the
  // decoder's own wording.
  EXPECT_EQ(r.error().message(),
            "invalid observability JSON: " + r.error().cause().message());
}

// Brackets are removed from the host, while a zone such as %eth0 stays. Empty hosts and ports are
// accepted at this level, although ParseConfig refuses them. What follows the closing bracket
// decides the reason: "[a]b:1" has no colon there and reports a missing port, while "[a]:b:1" has
// one too many.
TEST(SplitHostPort, ReasonsAndParts) {
  struct Case {
    // A row with no error text expects success and has its host and port compared; otherwise only
    // the full message is compared.
    std::string in, host, port, error;
  };
  const Case cases[] = {
      {"collector:4317", "collector", "4317", ""},
      {"[::1]:4317", "::1", "4317", ""},
      {"[fe80::1%eth0]:http", "fe80::1%eth0", "http", ""},
      {":4317", "", "4317", ""},
      {"host:", "host", "", ""},
      {"collector", "", "", "address collector: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[a]b:1", "", "", "address [a]b:1: missing port in address"},
      {"a:b:1", "", "", "address a:b:1: too many colons in address"},
      {"[a]:b:1", "", "", "address [a]:b:1: too many colons in address"},
      {"[::1:4317", "", "", "address [::1:4317: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"[a[b]:1", "", "", "address [a[b]:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    Result<HostPort> got = SplitHostPort(c.in);
    if (c.error.empty()) {
      // The result must hold a value before got-> is used, so this is an ASSERT, which ends the
      // whole test and skips the remaining rows.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

// The defaults are opposite: metrics count as on unless Enabled is explicitly false, while tracing
// counts as off unless it is explicitly true.
TEST(ParseConfig, EnabledQueries) {
  EXPECT_TRUE(MetricsEnabled(std::nullopt));
  EXPECT_TRUE(MetricsEnabled(Metrics{}));
  // Members are filled by position here, so reordering the fields of Metrics or Tracing means
  // updating these initialisers too.
  EXPECT_TRUE(MetricsEnabled(Metrics{true, {}, {}}));
  EXPECT_FALSE(MetricsEnabled(Metrics{false, {}, {}}));
  EXPECT_FALSE(TracingEnabled(std::nullopt));
  EXPECT_FALSE(TracingEnabled(Tracing{}));
  // The query looks no further than the flag: it answers true with no endpoint set, a combination
  // that ParseConfig itself rejects.
  EXPECT_TRUE(TracingEnabled(Tracing{true, {}, 0, false}));
}

}  // namespace
}  // namespace tarsel::config
