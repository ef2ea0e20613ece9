/*
 * Checks how OpenTelemetry environment variables turn into resource attributes, exporter options,
 * span limits, and batch, reader and exemplar settings. The tests share one path: set variables in
 * the process environment, call the function that reads them, then compare the returned or updated
 * options with the expected values. Malformed input is expected to leave a default or a smaller
 * result and to send a message to the process-wide error handler, which ErrorCapture collects. The
 * environment and that error list outlive a single test, so the fixture clears the variables
 * around each one and empties the list before it starts.
 */
#include "telemetry/env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "error_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace telemetry {
namespace {

using testing::ErrorCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets variables for one test and clears every variable the layer reads.
class EnvTest : public ::testing::Test {
 protected:
  // Errors are collected per process, so whatever an earlier test left behind would spoil the
  // exact counts checked here. The certificate test also calls this between its cases.
  void SetUp() override {
    for (const char* name : kAll) unsetenv(name);
    ErrorCapture::Get().Take();
  }
  void TearDown() override {
    for (const char* name : kAll) unsetenv(name);
  }
  static void Set(const char* name, const char* value) {
    // The last argument makes setenv replace an existing value, which the table-driven tests rely
    // on when they set the same variable once per case.
    setenv(name, value, 1);
  }
  // A test that sets a new variable needs its name added here. Otherwise the value leaks into
  // later tests of the same process, and a value from the shell that runs the tests can change
  // results.
  static constexpr const char* kAll[] = {
      "OTEL_RESOURCE_ATTRIBUTES",
      "OTEL_SERVICE_NAME",
      "OTEL_EXPORTER_OTLP_HEADERS",
      "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
      "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
      "OTEL_EXPORTER_OTLP_COMPRESSION",
      "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
      "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION",
      "OTEL_EXPORTER_OTLP_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_TIMEOUT",
      "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
      "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT",
      "OTEL_BSP_MAX_QUEUE_SIZE",
      "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
      "OTEL_BSP_SCHEDULE_DELAY",
      "OTEL_BSP_EXPORT_TIMEOUT",
      "OTEL_METRIC_EXPORT_INTERVAL",
      "OTEL_METRIC_EXPORT_TIMEOUT",
      "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_METRICS_CLIENT_CERTIFICATE",
      "OTEL_EXPORTER_OTLP_CLIENT_KEY",
      "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY",
      "OTEL_EXPORTER_OTLP_METRICS_CLIENT_KEY",
      "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE",
      "OTEL_METRICS_EXEMPLAR_FILTER",
      "OTEL_ATTRIBUTE_COUNT_LIMIT",
      "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT",
      "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT",
      "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT",
      "OTEL_SPAN_EVENT_COUNT_LIMIT",
      "OTEL_SPAN_LINK_COUNT_LIMIT",
      "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT",
      "OTEL_LINK_ATTRIBUTE_COUNT_LIMIT",
  };
};

// Any malformed member discards the whole value: a partly read one would
// describe another service than the operator wrote.
TEST_F(EnvTest, ResourceAttributesWithAMalformedMemberAreDiscardedWhole) {
  // Members are counted from 1. In the second case spaces around keys and values are trimmed, the
  // blank member is skipped without a report, and escapes are decoded after the split: %2C becomes
  // a comma inside the value of "a" and does not start a new member. In "=v,k=%2,ok=1" the first
  // member has an empty key and the second a cut-off escape, so one message names both and even
  // the good "ok=1" is lost.
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> want;
    const char* reported;  // null: nothing reported
  } cases[] = {
      {"a=1,b=two", {{"a", "1"}, {"b", "two"}}, nullptr},
      {" a = x%20y%2C , ,b=%3d", {{"a", "x y,"}, {"b", "="}}, nullptr},
      {"a=1,a=2", {{"a", "2"}}, nullptr},
      {"a=1,broken,c=3", {}, "member 2 is not key=value"},
      {"a=%zz,b=2", {}, "member 1 is not key=value"},
      {"=v,k=%2,ok=1", {}, "members 1, 2 are not key=value"},
  };
  for (const Case& c : cases) {
    Set("OTEL_RESOURCE_ATTRIBUTES", c.value);
    Attributes attrs = ResourceAttributesFromEnv();
    std::vector<std::pair<std::string, std::string>> got;
    for (const KeyValue& kv : attrs) {
      // std::get throws if the value holds another type, so this also checks that "1" stays text
      // and does not become a number.
      got.emplace_back(kv.key, std::get<std::string>(kv.value));
    }
    // The comparison is ordered, and a repeated key must give a single entry: "a=1,a=2" yields
    // just a=2.
    EXPECT_EQ(got, c.want) << c.value;
    // Taking the errors empties the list, so each case sees only its own.
    const std::vector<std::string> errors = ErrorCapture::Get().Take();
    if (c.reported == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.value;
    EXPECT_THAT(errors[0], HasSubstr(c.reported));
    EXPECT_THAT(errors[0], HasSubstr("the whole value is discarded"));
  }
  // The service name from its own variable still applies.
  Set("OTEL_RESOURCE_ATTRIBUTES", "service.name=x,broken");
  Set("OTEL_SERVICE_NAME", "svc");
  Resource r = Resource::Default();
  EXPECT_EQ(r.GetString("service.name"), "svc");
  // The broken attribute value is reported here as well; the message is dropped unchecked.
  ErrorCapture::Get().Take();
}

TEST_F(EnvTest, DefaultResourceTakesEnvironmentAndCallerWins) {
  Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,service.name=x");
  Set("OTEL_SERVICE_NAME", "from-env");
  Resource r = Resource::Default();
  // Both variables name the service; the dedicated one beats the "x" in the attribute list.
  EXPECT_EQ(r.GetString("service.name"), "from-env");
  EXPECT_EQ(r.GetString("deployment.environment"), "prod");
  EXPECT_EQ(r.GetString("telemetry.sdk.language"), "cpp");
  // On a shared key the argument of Merge wins over the resource it is called on, and keys found
  // only in the latter survive. Swapping the two would let the environment override the caller.
  Resource merged =
      r.Merge(Resource({{"service.name", std::string("tarsel-mcp-gateway")}}));
  EXPECT_EQ(merged.GetString("service.name"), "tarsel-mcp-gateway");
  EXPECT_EQ(merged.GetString("deployment.environment"), "prod");
}

TEST_F(EnvTest, OtlpSettingsPreferSignalVariablesAndCallerValues) {
  Set("OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=general,x-team=core");
  Set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "api-key=traces%20key");
  Set("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "gzip");
  Set("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");

  OtlpOptions traces;
  traces.endpoint = "collector:4317";
  traces.insecure = true;
  ApplyOtlpEnv(Signal::kTraces, traces);
  // The signal's header list replaces the general one as a whole; the two are not merged, so
  // "x-team" is absent.
  EXPECT_EQ(traces.headers,
            (std::map<std::string, std::string>{{"api-key", "traces key"}}));
  // Compression was set for metrics alone and must not reach traces.
  EXPECT_FALSE(traces.gzip);
  EXPECT_EQ(traces.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(traces.endpoint, "collector:4317");
  EXPECT_TRUE(traces.insecure);

  OtlpOptions metrics;
  // Caller headers, unlike the two variables, are merged key by key. "Api-Key" from the
  // environment is lower-cased, meets the caller's "api-key" and loses to it, while "x-team" has
  // no rival and is added.
  metrics.headers = {{"api-key", "caller"}};
  ApplyOtlpEnv(Signal::kMetrics, metrics, /*timeout_fixed_by_caller=*/true);
  EXPECT_EQ(metrics.headers, (std::map<std::string, std::string>{
                                 {"api-key", "caller"}, {"x-team", "core"}}));
  EXPECT_TRUE(metrics.gzip);
  // The environment says 2500, but the flag marks the timeout as the caller's choice, so the value
  // already in the options stays.
  EXPECT_EQ(metrics.timeout, std::chrono::milliseconds(10000));
}

TEST_F(EnvTest, MalformedHeaderIsDroppedAloneAndNeverShown) {
  Set("OTEL_EXPORTER_OTLP_HEADERS",
      "authorization=Bearer%20hunter2,oops=%zzsecret,x-team=core");
  OtlpOptions o;
  ApplyOtlpEnv(Signal::kTraces, o);
  EXPECT_EQ(o.headers,
            (std::map<std::string, std::string>{
                {"authorization", "Bearer hunter2"}, {"x-team", "core"}}));
  const std::vector<std::string> errors = ErrorCapture::Get().Take();
  ASSERT_EQ(errors.size(), 1u);
  // The message gives the variable and the position, here the second member because %zz is no
  // valid escape. Unlike resource attributes, the members on either side are kept.
  EXPECT_THAT(errors[0], HasSubstr("OTEL_EXPORTER_OTLP_HEADERS: member 2"));
  EXPECT_THAT(errors[0], Not(HasSubstr("hunter2")));
  EXPECT_THAT(errors[0], Not(HasSubstr("secret")));
}

// gRPC aborts the process on a call whose metadata it refuses, so every
// pair is checked against its rules; a refused one is dropped alone and
// reported by position, never by value.
TEST_F(EnvTest, HeadersThatAreNotGrpcMetadataAreDroppedByPosition) {
  // Each member is placed between two good ones, so its position is always 2. The escaped and the
  // raw "Zürich" cover the same bytes arriving by two routes. A key ending in "-bin" may carry
  // arbitrary bytes, so %00 and %FF pass there though they would fail under a plain key.
  struct Case {
    const char* member;
    const char* fault;  // null: kept
  } cases[] = {
      {"bad key=s3cr3t", "a key character outside"},
      {"bad:key=s3cr3t", "a key character outside"},
      {"x=a%0As3cr3t", "a value byte outside printable ASCII"},
      {"x-tenant=Z%C3%BCrich-s3cr3t", "a value byte outside printable ASCII"},
      {"x-tenant=Zürich-s3cr3t", "a value byte outside printable ASCII"},
      {"x=tab%09s3cr3t", "a value byte outside printable ASCII"},
      {"x=del%7Fs3cr3t", "a value byte outside printable ASCII"},
      {"grpc-timeout=s3cr3t", "a key reserved by gRPC"},
      {"GRPC-Encoding=s3cr3t", "a key reserved by gRPC"},
      {"x-bin=%00%FFs3cr3t", nullptr},
      {"X-Dotted.Key_1=any printable ~!s3cr3t", nullptr},
      {"x-empty=", nullptr},
  };
  // Running both variables shows that the message names the one the header came from.
  for (const char* var :
       {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_HEADERS"}) {
    for (const Case& c : cases) {
      const std::string value = std::string("good=1,") + c.member + ",last=2";
      Set(var, value.c_str());
      OtlpOptions o;
      ApplyOtlpEnv(Signal::kMetrics, o);
      unsetenv(var);
      const std::vector<std::string> errors = ErrorCapture::Get().Take();
      EXPECT_EQ(o.headers.count("good"), 1u) << c.member;
      EXPECT_EQ(o.headers.count("last"), 1u) << c.member;
      if (c.fault == nullptr) {
        // The two good neighbours plus the member under test.
        EXPECT_EQ(o.headers.size(), 3u) << c.member;
        EXPECT_TRUE(errors.empty()) << c.member;
        continue;
      }
      EXPECT_EQ(o.headers.size(), 2u) << c.member;
      ASSERT_EQ(errors.size(), 1u) << c.member;
      EXPECT_THAT(errors[0], HasSubstr(std::string(var) + ": member 2 has "))
          << c.member;
      EXPECT_THAT(errors[0], HasSubstr(c.fault)) << c.member;
      EXPECT_THAT(errors[0], Not(HasSubstr("s3cr3t"))) << c.member;
      // What is kept is what the exporter takes.
      o.endpoint = "127.0.0.1:1";
      o.insecure = true;
      EXPECT_TRUE(NewOtlpMetricExporter(o).ok()) << c.member;
    }
  }
  // The rule itself, for the exporter's own check of a caller's headers.
  EXPECT_EQ(GrpcMetadataFault("x-bin", std::string("\0\xff", 2)), "");
  // The rule refuses capitals, yet "X-Dotted.Key_1" passed above: keys from the variables are
  // lower-cased on the way in, a caller's keys are checked as given.
  EXPECT_NE(GrpcMetadataFault("X", "v"), "");
  EXPECT_NE(GrpcMetadataFault("", "v"), "");
}

// Files named by the certificate variables: read when they can be, reported
// and left out when not, and construction never fails over them.
TEST_F(EnvTest, CertificateFilesAreReadOrReportedAndLeftOut) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("telemetry_env_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  const std::string cert = (dir / "client.pem").string();
  const std::string key = (dir / "client.key").string();
  const std::string missing = (dir / "missing.pem").string();
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // anything reads them.
  std::ofstream(ca) << "CA";
  std::ofstream(cert) << "CERT";
  std::ofstream(key) << "KEY";

  // The second case expects no report although the general variables name a missing file: once the
  // signal's own variable is set, the general one must not even be tried. In the last two cases a
  // readable certificate is dropped because its key is unset or unreadable, with one report for
  // the pair and not one per file.
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    Signal signal;
    std::string roots, client_cert, client_key;
    size_t reported;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_CERTIFICATE", ca},
        {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", cert},
        {"OTEL_EXPORTER_OTLP_CLIENT_KEY", key}},
       Signal::kMetrics,
       "CA",
       "CERT",
       "KEY",
       0},
      // The signal's own variables win.
      {{{"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", missing},
        {"OTEL_EXPORTER_OTLP_CLIENT_KEY", missing},
        {"OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE", cert},
        {"OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", key}},
       Signal::kTraces,
       "",
       "CERT",
       "KEY",
       0},
      {{{"OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", missing}},
       Signal::kMetrics,
       "",
       "",
       "",
       1},
      // A certificate without its key is no use alone.
      {{{"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", cert}},
       Signal::kTraces,
       "",
       "",
       "",
       1},
      {{{"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", cert},
        {"OTEL_EXPORTER_OTLP_CLIENT_KEY", missing}},
       Signal::kTraces,
       "",
       "",
       "",
       1},
  };
  for (const Case& c : cases) {
    // Clears the variables of the previous case. Without it the general CA file of the first case
    // would still fill the roots of the second, which expects none.
    SetUp();
    for (const auto& [name, value] : c.env) Set(name, value.c_str());
    OtlpOptions o;
    ApplyOtlpEnv(c.signal, o);
    // The cases have no names, so a failure shows the index in the table.
    SCOPED_TRACE(static_cast<int>(&c - cases));
    EXPECT_EQ(o.root_certificates_pem, c.roots);
    EXPECT_EQ(o.client_certificate_pem, c.client_cert);
    EXPECT_EQ(o.client_key_pem, c.client_key);
    const std::vector<std::string> errors = ErrorCapture::Get().Take();
    EXPECT_EQ(errors.size(), c.reported);
    for (const std::string& e : errors) {
      EXPECT_THAT(e, HasSubstr("the exporter starts without"));
    }
  }
  // The loop uses only EXPECT checks, which do not return early, so a failed check still leads to
  // this cleanup.
  std::filesystem::remove_all(dir);
}

TEST_F(EnvTest, TemporalityPreferenceAndExemplarFilter) {
  // The match ignores case, and an empty value counts as unset, without a report. An up-down
  // counter stays cumulative under each preference listed. For these three instrument kinds
  // "lowmemory" gives the same temporalities as "delta", so only the preference itself tells them
  // apart.
  struct Case {
    const char* value;
    TemporalityPreference want;
    Temporality counter, up_down, histogram;
  } cases[] = {
      {"", TemporalityPreference::kCumulative, Temporality::kCumulative,
       Temporality::kCumulative, Temporality::kCumulative},
      {"Delta", TemporalityPreference::kDelta, Temporality::kDelta,
       Temporality::kCumulative, Temporality::kDelta},
      {"lowmemory", TemporalityPreference::kLowMemory, Temporality::kDelta,
       Temporality::kCumulative, Temporality::kDelta},
      {"sideways", TemporalityPreference::kCumulative, Temporality::kCumulative,
       Temporality::kCumulative, Temporality::kCumulative},
  };
  for (const Case& c : cases) {
    Set("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", c.value);
    OtlpOptions o;
    ApplyOtlpEnv(Signal::kMetrics, o);
    EXPECT_EQ(o.temporality, c.want) << c.value;
    EXPECT_EQ(TemporalityOf(o.temporality, InstrumentKind::kCounter),
              c.counter);
    EXPECT_EQ(TemporalityOf(o.temporality, InstrumentKind::kUpDownCounter),
              c.up_down);
    EXPECT_EQ(TemporalityOf(o.temporality, InstrumentKind::kHistogram),
              c.histogram);
    // Spans have no temporality.
    OtlpOptions traces;
    ApplyOtlpEnv(Signal::kTraces, traces);
    EXPECT_EQ(traces.temporality, TemporalityPreference::kCumulative);
  }
  // Counted over the whole loop, in which both signals were read with "sideways" set. A single
  // error therefore also shows that the traces call does not complain about a metrics variable.
  EXPECT_EQ(ErrorCapture::Get().Take().size(), 1u);  // "sideways"

  // An empty value and an unknown one both give the trace-based filter, but only the unknown one
  // is reported.
  const std::pair<const char*, ExemplarFilter> filters[] = {
      {"", ExemplarFilter::kTraceBased},
      {"always_on", ExemplarFilter::kAlwaysOn},
      {"ALWAYS_OFF", ExemplarFilter::kAlwaysOff},
      {"trace_based", ExemplarFilter::kTraceBased},
      {"sometimes", ExemplarFilter::kTraceBased},
  };
  for (const auto& [value, want] : filters) {
    Set("OTEL_METRICS_EXEMPLAR_FILTER", value);
    EXPECT_EQ(ExemplarFilterFromEnv(), want) << value;
  }
  EXPECT_EQ(ErrorCapture::Get().Take().size(), 1u);  // "sometimes"
}

TEST_F(EnvTest, SpanLimitsPreferSpanVariablesOverGeneralOnes) {
  Set("OTEL_ATTRIBUTE_COUNT_LIMIT", "7");
  Set("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "100");
  Set("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "12");
  // Zero is a real limit meaning no events at all; it must not be taken for "unset".
  Set("OTEL_SPAN_EVENT_COUNT_LIMIT", "0");
  Set("OTEL_SPAN_LINK_COUNT_LIMIT", "3");
  Set("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "-1");
  Set("OTEL_LINK_ATTRIBUTE_COUNT_LIMIT", "4");
  SpanLimits l = SpanLimitsFromEnv();
  EXPECT_EQ(l.max_attributes, 7u);
  EXPECT_EQ(l.max_attribute_value_length, 12u);
  EXPECT_EQ(l.max_events, 0u);
  EXPECT_EQ(l.max_links, 3u);
  // The fallback is the field's own default and not the general count limit of 7, which applies to
  // the span's attributes.
  EXPECT_EQ(l.max_event_attributes, 128u);  // "-1" is reported and ignored
  EXPECT_EQ(l.max_link_attributes, 4u);
  EXPECT_EQ(ErrorCapture::Get().Take().size(), 1u);
  Set("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "9");
  // The environment is read again on each call, so the new variable takes effect and beats the
  // general 7. The "-1" is still set and reported again, hence the Take that follows.
  EXPECT_EQ(SpanLimitsFromEnv().max_attributes, 9u);
  ErrorCapture::Get().Take();
}

TEST_F(EnvTest, BatchAndReaderSettingsOverDefaults) {
  Set("OTEL_BSP_MAX_QUEUE_SIZE", "100");
  Set("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10");
  Set("OTEL_BSP_SCHEDULE_DELAY", "250");
  Set("OTEL_BSP_EXPORT_TIMEOUT", "not-a-number");
  Set("OTEL_METRIC_EXPORT_INTERVAL", "1000");
  Set("OTEL_METRIC_EXPORT_TIMEOUT", "-5");
  BatchSpanProcessorOptions b = BatchSpanProcessorOptionsFromEnv();
  EXPECT_EQ(b.max_queue_size, 100u);
  EXPECT_EQ(b.max_export_batch_size, 10u);
  EXPECT_EQ(b.schedule_delay, std::chrono::milliseconds(250));
  // A value that does not parse leaves the default in place, and the other settings are still
  // applied.
  EXPECT_EQ(b.export_timeout, std::chrono::milliseconds(30000));
  PeriodicReaderOptions r = PeriodicReaderOptionsFromEnv();
  EXPECT_EQ(r.interval, std::chrono::milliseconds(1000));
  // "-5" is rejected like text. The default timeout stays at 30000 even though the interval is now
  // 1000; it is not shortened to fit.
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(30000));
  // One error from each of the two functions: the unparsable batch timeout and the negative reader
  // timeout.
  EXPECT_EQ(ErrorCapture::Get().Take().size(), 2u);
}

}  // namespace
}  // namespace telemetry
