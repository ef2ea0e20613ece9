/*
 * Turns the observability configuration into one running Provider. NewMCP fills in the gateway's
 * defaults and calls NewProvider, which settles the resource and the semconv flag, then runs
 * InitMetrics and InitTracing in that order. Both fill the shared Telemetry object, with no-op
 * instruments or a no-op tracer when their part is disabled. A pipeline that starts adds a hook to
 * shutdown_, and Shutdown runs and drops those hooks.
 */
#include "observation/provider.h"

#include "telemetry/env.h"
#include "telemetry/error_handler.h"
#include "telemetry/otlp.h"

#ifndef TARSEL_MODULE_PATH
#define TARSEL_MODULE_PATH "tarsel.ai/gateways/mcp-gateway"
#endif

namespace tarsel::observability {
namespace {

constexpr int32_t kDefaultScrapePort = 9106;
constexpr auto kTraceExportTimeout = std::chrono::seconds(30);

std::string ResourceValue(std::string_view v) {
  if (v.empty()) return "unset";
  return std::string(v.substr(0, 128));
}

Error FromStatus(const absl::Status& st) {
  return Error::New(std::string(st.message()));
}

}  // namespace

std::string_view ModulePath() { return TARSEL_MODULE_PATH; }

// Bucket bounds are chosen by the instrument's unit: seconds, bytes (256 up to 16 MiB in steps of
// four) or tokens. A duration of 0.03 s falls in the bucket that ends at 0.05. Each list must stay
// in ascending order.
std::vector<telemetry::HistogramView> HistogramViews() {
  return {
      {"s",
       {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5,
        5, 10, 30, 60},
       true},
      {"By",
       {256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216},
       true},
      {"{token}",
       {100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000,
        1000000},
       true},
  };
}

// Takes the list one item at a time, trimming spaces and tabs. For "http,
// gen_ai_latest_experimental" the first pass takes "http"; the second trims the leading blank and
// matches. The comparison is case-sensitive, and an empty value gives false.
bool SemconvOptIn(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (item == "gen_ai_latest_experimental") return true;
    // The last item has no comma. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::shared_ptr<telemetry::Sampler> Sampler(double ratio) {
  return telemetry::ParentBasedTraceIdRatio(ratio);
}

telemetry::Resource NewResource(std::string_view service,
                                std::string_view version,
                                std::string_view commit) {
  telemetry::Attributes attrs{
      {"service.name", ResourceValue(service)},
      {"service.version", ResourceValue(version)},
      {"service.commit", ResourceValue(commit)},
  };
  return telemetry::Resource::Default().Merge(
      telemetry::Resource(std::move(attrs)));
}

Provider::Provider() : telemetry_(std::make_shared<Telemetry>()) {}

Provider::~Provider() = default;

Error Provider::InitMetrics(const std::optional<config::Metrics>& cfg,
                            const telemetry::Resource& resource,
                            const log::Logger& logger) {
  // Disabled metrics still get no-op instruments, so the sets in Telemetry are filled either way.
  // NewProvider has preset path_, so it is cleared here; addr_ and handler_ are still empty.
  if (!config::MetricsEnabled(cfg)) {
    Error err;
    telemetry_->protocols =
        BuildInstruments(telemetry::Meter::Noop(), false, &err);
    telemetry_->mcp = SetOf(telemetry_->protocols, Protocol::kMCP);
    if (err)
      return Error::Wrap("observability: build no-op instruments: ", err);
    logger.Info("metrics disabled");
    path_.clear();
    return Error();
  }

  telemetry::MeterProviderOptions opts;
  opts.resource = resource;
  opts.views = HistogramViews();
  // Its own buckets; it must come before the view of every "s" histogram.
  if (telemetry_->semconv) opts.views.insert(opts.views.begin(), SemconvView());
  opts.exemplar_filter = telemetry::ExemplarFilterFromEnv();

  // A port of 0 or below means no scrape endpoint: no registry, handler or address is made.
  int32_t port = cfg && cfg->prometheus ? cfg->prometheus->port : 0;
  if (port > 0) {
    registry_ = std::make_shared<telemetry::prometheus::Registry>();
    for (const auto& collector :
         {telemetry::prometheus::NewRuntimeCollector(),
          telemetry::prometheus::NewProcessCollector()}) {
      // A failed collector costs only its own series, so start-up goes on. The reader below
      // exports the gateway's own metrics, so its failure is returned.
      if (absl::Status st = registry_->Register(collector); !st.ok()) {
        logger.Warn("runtime metrics collector not registered",
                    {{"error", std::string(st.message())}});
      }
    }
    auto reader = std::make_shared<telemetry::prometheus::PrometheusReader>();
    if (absl::Status st = registry_->Register(reader); !st.ok())
      return Error::Wrap("observability: build prometheus exporter: ",
                         FromStatus(st));
    opts.readers.push_back(reader);
    // The handler holds only a weak reference, so a copy that outlives the provider does not keep
    // the registry alive; it then gives an empty exposition.
    std::weak_ptr<telemetry::prometheus::Registry> weak = registry_;
    handler_ = [weak](std::string_view accept) {
      if (auto r = weak.lock()) return r->Render(accept);
      return telemetry::prometheus::Exposition{};
    };
    addr_ = ":" + std::to_string(port);
    path_ = "/metrics";
  }

  std::string endpoint = cfg && cfg->otlp ? cfg->otlp->endpoint : "";
  if (!endpoint.empty()) {
    telemetry::OtlpOptions o;
    o.endpoint = endpoint;
    o.insecure = cfg->otlp->insecure;
    // Problems in the environment are reported and left out; they never
    // stop start-up.
    telemetry::ApplyOtlpEnv(telemetry::Signal::kMetrics, o);
    absl::StatusOr<std::unique_ptr<telemetry::MetricExporter>> exp =
        telemetry::NewOtlpMetricExporter(o);
    if (!exp.ok())
      return Error::Wrap("observability: build otlp metric exporter: ",
                         FromStatus(exp.status()));
    opts.readers.push_back(telemetry::NewPeriodicReader(
        std::move(*exp), telemetry::PeriodicReaderOptionsFromEnv()));
    logger.Info("otlp metrics push enabled", {{"endpoint", endpoint}});
  }
  // Read before opts is moved into the meter provider, after which its readers can no longer be
  // relied on.
  bool any_reader = !opts.readers.empty();

  meters_ = std::make_unique<telemetry::MeterProvider>(std::move(opts));
  // The hook captures this, so the Provider must stay at one address while hooks are pending;
  // NewProvider keeps it on the heap. It is added before the tracer's hook and so runs first.
  shutdown_.push_back([this](Deadline d) -> Error {
    absl::Status st = meters_->Shutdown(d);
    return st.ok() ? Error() : FromStatus(st);
  });

  Error err;
  telemetry_->protocols =
      BuildInstruments(meters_->GetMeter(ModulePath()), true, &err);
  if (telemetry_->semconv && !err)
    AddSemconvInstruments(meters_->GetMeter(ModulePath()),
                          telemetry_->protocols, &err);
  telemetry_->mcp = SetOf(telemetry_->protocols, Protocol::kMCP);
  if (err) return Error::Wrap("observability: build instruments: ", err);

  if (!any_reader) {
    logger.Warn(
        "metrics enabled but no exporter configured: set Prometheus.Port or "
        "OTLP.Endpoint");
  }
  return Error();
}

Error Provider::InitTracing(const std::optional<config::Tracing>& cfg,
                            const telemetry::Resource& resource,
                            std::string_view service,
                            const log::Logger& logger) {
  if (!config::TracingEnabled(cfg)) {
    telemetry_->tracer = observability::Tracer(telemetry::Tracer::Noop(), false,
                                               std::string(service), false);
    return Error();
  }
  // Metrics without an exporter only cause a warning, but enabled tracing without an endpoint is
  // returned as an error.
  if (!cfg->otlp || cfg->otlp->endpoint.empty()) {
    return Error::New(
        "observability: tracing is enabled but no OTLP endpoint is set "
        "(tracing has no pull endpoint)");
  }
  telemetry::OtlpOptions o;
  o.endpoint = cfg->otlp->endpoint;
  o.insecure = cfg->otlp->insecure;
  // Set before the environment is applied and flagged there as fixed by the caller, so that the 30
  // seconds hold.
  o.timeout = kTraceExportTimeout;
  telemetry::ApplyOtlpEnv(telemetry::Signal::kTraces, o,
                          /*timeout_fixed_by_caller=*/true);
  absl::StatusOr<std::unique_ptr<telemetry::SpanExporter>> exp =
      telemetry::NewOtlpSpanExporter(o);
  if (!exp.ok())
    return Error::Wrap("observability: build otlp trace exporter: ",
                       FromStatus(exp.status()));

  telemetry::BatchSpanProcessorOptions bsp =
      telemetry::BatchSpanProcessorOptionsFromEnv();
  // Set after the environment is read, so the processor gets the same 30 seconds as the exporter.
  bsp.export_timeout = kTraceExportTimeout;
  telemetry::TracerProviderOptions opts;
  opts.resource = resource;
  opts.processor = telemetry::NewBatchSpanProcessor(std::move(*exp), bsp);
  opts.sampler = Sampler(cfg->sample_ratio);
  opts.limits = telemetry::SpanLimitsFromEnv();
  tracers_ = std::make_unique<telemetry::TracerProvider>(std::move(opts));
  shutdown_.push_back([this](Deadline d) -> Error {
    absl::Status st = tracers_->Shutdown(d);
    return st.ok() ? Error() : FromStatus(st);
  });
  telemetry_->tracer =
      observability::Tracer(tracers_->GetTracer(ModulePath()), true,
                            std::string(service), cfg->capture_content);
  logger.Info("tracing enabled", {{"endpoint", cfg->otlp->endpoint},
                                  {"sample_ratio", cfg->sample_ratio},
                                  {"capture_content", cfg->capture_content}});
  return Error();
}

// Every hook runs even when an earlier one fails, so a meter failure does not keep the tracer from
// shutting down. The first error becomes the cause of the joined one. The list is then emptied, so
// a second call does nothing and succeeds.
Error Provider::Shutdown(Deadline deadline) {
  std::string joined;
  Error first;
  for (auto& hook : shutdown_) {
    if (Error e = hook(deadline)) {
      if (!joined.empty()) joined += '\n';
      joined += e.message();
      if (first.ok()) first = e;
    }
  }
  shutdown_.clear();
  if (joined.empty()) return Error();
  return Error::WithCause(joined, first);
}

Result<std::unique_ptr<Provider>> NewProvider(
    const std::optional<config::Observability>& cfg, std::string_view service,
    std::string_view version, std::string_view commit,
    const log::Logger& logger) {
  // The logger is captured by value, because the handler stays installed after this call returns.
  telemetry::SetErrorHandlerOnce([logger](const absl::Status& st) {
    logger.Warn("telemetry export error",
                {{"error", std::string(st.message())}});
  });
  telemetry::Resource resource = NewResource(service, version, commit);
  auto p = std::make_unique<Provider>();
  p->path_ = "/metrics";
  const char* opt_in = getenv("OTEL_SEMCONV_STABILITY_OPT_IN");
  // Must be set before InitMetrics, which reads it to choose the histogram views and to add the
  // semconv instruments.
  p->telemetry_->semconv = SemconvOptIn(opt_in ? opt_in : "");
  if (Error e =
          p->InitMetrics(cfg ? cfg->metrics : std::nullopt, resource, logger))
    return e;
  // The metrics pipeline may already be running, so a tracing failure shuts it down with a
  // deadline of five seconds. An error from that shutdown is dropped in favour of the tracing
  // error.
  if (Error e = p->InitTracing(cfg ? cfg->tracing : std::nullopt, resource,
                               service, logger)) {
    (void)p->Shutdown(std::chrono::steady_clock::now() +
                      std::chrono::seconds(5));
    return e;
  }
  return p;
}

Result<std::unique_ptr<Provider>> NewMCP(
    const std::optional<config::Observability>& cfg, std::string_view version,
    std::string_view commit, const log::Logger& logger) {
  std::optional<config::Observability> eff =
      cfg ? cfg : std::optional<config::Observability>(config::Observability{});
  config::Metrics m = eff->metrics ? *eff->metrics : config::Metrics{};
  // Only an absent scrape section gets port 9106. A section that is present is kept, so an
  // explicit port of 0 still turns scraping off, while enabled metrics with only an OTLP endpoint
  // are scraped on 9106 as well.
  if (!m.prometheus)
    m.prometheus = config::MetricsPrometheus{kDefaultScrapePort};
  eff->metrics = m;
  return NewProvider(eff, kServiceName, version, commit, logger);
}

}  // namespace tarsel::observability
