#include "telemetry/env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  void SetUp() override {
    for (const char* name : kAll) unsetenv(name);
    ErrorCapture::Get().Take();
  }
  void TearDown() override {
    for (const char* name : kAll) unsetenv(name);
  }
  static void Set(const char* name, const char* value) {
    setenv(name, value, 1);
  }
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
  };
};

TEST_F(EnvTest, ResourceAttributesAreDecodedOrIgnoredAsAWhole) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1,b=two", {{"a", "1"}, {"b", "two"}}},
      {" a = x%20y%2C , ,b=%3d", {{"a", "x y,"}, {"b", "="}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"a=1,broken", {}},
      {"a=%zz", {}},
      {"=v", {}},
  };
  for (const Case& c : cases) {
    Set("OTEL_RESOURCE_ATTRIBUTES", c.value);
    Attributes attrs = ResourceAttributesFromEnv();
    std::vector<std::pair<std::string, std::string>> got;
    for (const KeyValue& kv : attrs) {
      got.emplace_back(kv.key, std::get<std::string>(kv.value));
    }
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST_F(EnvTest, DefaultResourceTakesEnvironmentAndCallerWins) {
  Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,service.name=x");
  Set("OTEL_SERVICE_NAME", "from-env");
  Resource r = Resource::Default();
  EXPECT_EQ(r.GetString("service.name"), "from-env");
  EXPECT_EQ(r.GetString("deployment.environment"), "prod");
  EXPECT_EQ(r.GetString("telemetry.sdk.language"), "cpp");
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
  ASSERT_TRUE(ApplyOtlpEnv(Signal::kTraces, traces).ok());
  EXPECT_EQ(traces.headers,
            (std::map<std::string, std::string>{{"api-key", "traces key"}}));
  EXPECT_FALSE(traces.gzip);
  EXPECT_EQ(traces.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(traces.endpoint, "collector:4317");
  EXPECT_TRUE(traces.insecure);

  OtlpOptions metrics;
  metrics.headers = {{"api-key", "caller"}};
  ASSERT_TRUE(ApplyOtlpEnv(Signal::kMetrics, metrics,
                           /*timeout_fixed_by_caller=*/true)
                  .ok());
  EXPECT_EQ(metrics.headers, (std::map<std::string, std::string>{
                                 {"api-key", "caller"}, {"x-team", "core"}}));
  EXPECT_TRUE(metrics.gzip);
  EXPECT_EQ(metrics.timeout, std::chrono::milliseconds(10000));
}

TEST_F(EnvTest, MalformedHeadersAreReportedWithoutTheirValues) {
  Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20hunter2,oops");
  OtlpOptions o;
  ASSERT_TRUE(ApplyOtlpEnv(Signal::kTraces, o).ok());
  EXPECT_TRUE(o.headers.empty());
  const std::vector<std::string> errors = ErrorCapture::Get().Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("OTEL_EXPORTER_OTLP_HEADERS"));
  EXPECT_THAT(errors[0], Not(HasSubstr("hunter2")));
}

TEST_F(EnvTest, CertificateFileIsReadOrItsAbsenceIsAnError) {
  const auto path =
      std::filesystem::temp_directory_path() / "telemetry_env_test_ca.pem";
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
  Set("OTEL_EXPORTER_OTLP_CERTIFICATE", path.c_str());
  OtlpOptions o;
  ASSERT_TRUE(ApplyOtlpEnv(Signal::kMetrics, o).ok());
  EXPECT_EQ(o.root_certificates_pem, "-----BEGIN CERTIFICATE-----\n");
  std::filesystem::remove(path);

  OtlpOptions missing;
  EXPECT_EQ(ApplyOtlpEnv(Signal::kMetrics, missing).code(),
            absl::StatusCode::kNotFound);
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
  EXPECT_EQ(b.export_timeout, std::chrono::milliseconds(30000));
  PeriodicReaderOptions r = PeriodicReaderOptionsFromEnv();
  EXPECT_EQ(r.interval, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(ErrorCapture::Get().Take().size(), 2u);
}

}  // namespace
}  // namespace telemetry
