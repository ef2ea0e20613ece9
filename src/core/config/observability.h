// The observability configuration: one JSON document (the value of
// --observability-json) decoded and checked once at start-up into the tree
// that the telemetry provider is built from. A document that fails any check
// stops start-up, so a typo never silently turns telemetry off.
//
// Example:
//   Result<std::optional<Observability>> cfg = ParseConfig(flag_text);
//   if (!cfg.ok()) ... cfg.error() names the offending key by its path
//   if (MetricsEnabled((*cfg) ? (*cfg)->Metrics : std::nullopt)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarsel::config {

// Where one signal is pushed over OTLP/gRPC.
struct OTLPExport {
  // "host:port" exactly as given (surrounding white space included).
  std::string endpoint;
  // Plaintext gRPC when true, TLS when false.
  bool insecure = false;
};

struct MetricsPrometheus {
  // 0: no scrape endpoint; 1 to 65535: the TCP port.
  int32_t port = 0;
};

struct Metrics {
  // Absent means on.
  std::optional<bool> enabled;
  // Absent means the provider's default port.
  std::optional<MetricsPrometheus> prometheus;
  // Absent means no metric push.
  std::optional<OTLPExport> otlp;
};

struct Tracing {
  bool enabled = false;
  // Absent means no trace push.
  std::optional<OTLPExport> otlp;
  // Share of new root traces sampled, 0 to 1.
  double sample_ratio = 0;
  // Whether spans may carry request and response content.
  bool capture_content = false;
};

// The validated configuration tree; an absent section keeps its defaults.
struct Observability {
  std::optional<config::Metrics> metrics;
  std::optional<config::Tracing> tracing;
};

// Decodes and checks the document. Blank text (empty or only white space)
// gives no tree and no error; otherwise a fresh validated tree, or an error
// and never a partial tree. Decoding failures read
// "invalid observability JSON: <decoder's reason>", failed checks
// "observability config: <key path> ...".
[[nodiscard]] Result<std::optional<Observability>> ParseConfig(
    std::string_view raw);

// Checks an OTLP endpoint under `scope` ("Observability.Metrics" or
// "Observability.Tracing", used in messages). Absent or blank gives no
// endpoint and no error; a valid one comes back unchanged. Only the host:port
// form is checked: the port need not be numeric, the host is not resolved.
[[nodiscard]] Result<std::optional<OTLPExport>> ValidateOTLP(
    std::string_view scope, const std::optional<OTLPExport>& endpoint);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at the last colon; a host in square brackets may hold
// colons ("[::1]:4317"). Either part may be empty (":4317", "host:"). Fails
// with "address <hostport>: <reason>", the reason being one of "missing port
// in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" or "unexpected ']' in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);

// True unless the section exists with Enabled given as false.
bool MetricsEnabled(const std::optional<Metrics>& metrics);

// False for an absent section, else its Enabled.
bool TracingEnabled(const std::optional<Tracing>& tracing);

}  // namespace tarsel::config
