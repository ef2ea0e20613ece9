// Hot paths of the telemetry layer as the gateway uses them. The CPU column
// is the benchmark threads' own CPU time; work on the batch processor's
// exporting thread is not in it.
#include <benchmark/benchmark.h>

#include <atomic>

#include "otlp_transform.h"
#include "telemetry/metrics.h"
#include "telemetry/propagation.h"
#include "telemetry/resource.h"
#include "telemetry/trace.h"

namespace telemetry {
namespace {

// Every benchmark thread shares the instruments, as streams do.
struct Metrics {
  // Declared first because the meter and the instruments below are initialised from it, in
  // declaration order. Moving it down would build them from a provider that does not exist yet.
  MeterProvider provider{[] {
    MeterProviderOptions o;
    // The key is the same "s" that the duration histogram passes as its unit. The sixteen bounds
    // run from half a millisecond to a minute.
    o.views = {{"s",
                {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                 0.5, 1, 2.5, 5, 10, 30, 60}}};
    return o;
  }()};
  Meter meter = provider.GetMeter("tarsel/gateway");
  Counter requests = meter.CreateInt64Counter("gateway.mcp.requests");
  UpDownCounter in_flight =
      meter.CreateInt64UpDownCounter("gateway.mcp.requests.in_flight");
  Histogram duration =
      meter.CreateDoubleHistogram("gateway.mcp.observation.duration", "", "s");
  Counter quality = meter.CreateInt64Counter("gateway.mcp.observation.quality");
};

Metrics& SharedMetrics() {
  // Built once, on first use, even when two benchmark threads arrive together. It is never
  // deleted, so no instrument is torn down at exit while a thread might still hold a reference to
  // it.
  static Metrics* m = new Metrics;
  return *m;
}

void BM_CounterAdd2Attributes(benchmark::State& state) {
  Counter& c = SharedMetrics().requests;
  for (auto _ : state) {
    // The attribute list is written inside the timed loop, so building it is part of the measured
    // cost. The values never change, so after the first pass this measures adding to an existing
    // series, not creating one.
    c.Add(1, {{"method_category", "tools/call"}, {"outcome", "classified"}});
  }
}
// The two-thread run has both threads adding to the same counter and the same attribute set, so
// its difference from the one-thread run shows contention.
BENCHMARK(BM_CounterAdd2Attributes)->Threads(1)->Threads(2);

void BM_HistogramRecord2Attributes(benchmark::State& state) {
  Histogram& h = SharedMetrics().duration;
  double v = 0.0001;
  for (auto _ : state) {
    h.Record(v, {{"method_category", "tools/call"}, {"outcome", "classified"}});
    // Starting at 0.0001, 25 multiplications reach about 57.7, which is recorded before the next
    // step resets the value, giving a cycle of 26 values. Neighbouring bounds differ by a factor
    // of at least 2, so steps of 1.7 skip no bucket, and nothing lands above the last bound of 60.
    v = v < 50 ? v * 1.7 : 0.0001;  // walk the buckets
  }
}
BENCHMARK(BM_HistogramRecord2Attributes)->Threads(1)->Threads(2);

// The same recordings made inside a sampled span, so that each keeps an
// exemplar: the cost of the exemplar path beside the plain one above.
const SpanContext& SampledSpan() {
  // One context is made for the whole process, so generating ids stays out of the timed loops and
  // both threads record under the same span.
  static const SpanContext* ctx =
      new SpanContext{.trace_id = NewTraceId(),
                      .span_id = NewSpanId(),
                      .trace_flags = kTraceFlagSampled};
  return *ctx;
}

void BM_CounterAdd2AttributesSampledSpan(benchmark::State& state) {
  Counter& c = SharedMetrics().requests;
  const SpanContext& ctx = SampledSpan();
  for (auto _ : state) {
    // The context argument is the sole difference from the plain counter loop. Keep the attributes
    // identical, or the two results stop being comparable.
    c.Add(1, {{"method_category", "tools/call"}, {"outcome", "classified"}},
          ctx);
  }
}
BENCHMARK(BM_CounterAdd2AttributesSampledSpan)->Threads(1)->Threads(2);

void BM_HistogramRecord2AttributesSampledSpan(benchmark::State& state) {
  Histogram& h = SharedMetrics().duration;
  const SpanContext& ctx = SampledSpan();
  double v = 0.0001;
  for (auto _ : state) {
    h.Record(v, {{"method_category", "tools/call"}, {"outcome", "classified"}},
             ctx);
    v = v < 50 ? v * 1.7 : 0.0001;
  }
}
BENCHMARK(BM_HistogramRecord2AttributesSampledSpan)->Threads(1)->Threads(2);

// Takes batches and drops them: measures the layer, not a network. The
// spans are still released on the exporting thread, as with a real exporter.
class DiscardExporter : public SpanExporter {
 public:
  absl::Status Export(const std::vector<SpanDataPtr>& batch,
                      Deadline) override {
    // Relaxed order is enough because the number is only a tally and guards no other data. It must
    // still be atomic, since benchmark threads read it while the exporting thread adds.
    exported.fetch_add(batch.size(), std::memory_order_relaxed);
    return absl::OkStatus();
  }
  absl::Status Shutdown(Deadline) override { return absl::OkStatus(); }
  // Static because the exporter itself is handed over to the processor, leaving the benchmarks no
  // pointer to ask. It grows for the life of the process, so readers must subtract a starting
  // value.
  static inline std::atomic<uint64_t> exported{0};
};

TracerProvider& SharedTracing() {
  // Both span benchmarks and the per-stream one share this provider, and so one batch processor
  // and its queue.
  static TracerProvider* p = [] {
    TracerProviderOptions o;
    // A ratio of 1 samples every span without a parent. A span with a parent follows the parent's
    // sampled flag instead.
    o.sampler = ParentBasedTraceIdRatio(1);
    o.processor = NewBatchSpanProcessor(std::make_unique<DiscardExporter>());
    return new TracerProvider(std::move(o));
  }();
  return *p;
}

void SpanWithSixAttributes(const Tracer& tracer) {
  // No parent is given, so this starts a new trace each time. The strings below are built as owned
  // values on each call, a cost that the borrowed-value variant avoids.
  SpanPtr span = tracer.StartSpan("mcp.request", {.kind = SpanKind::kServer});
  span->SetAttribute("request_id", std::string("0b5c1d4e-request"));
  span->SetAttribute("mesh.payload.kind", std::string("mcp"));
  span->SetAttribute("mesh.bind_group", int64_t{2100});
  span->SetAttribute("mesh.extproc.processor",
                     std::string("tarsel-mcp-gateway"));
  span->SetAttribute("rpc.method", std::string("tools/call"));
  span->SetAttribute("payload.parsed", true);
  span->End();
}

void BM_SpanSixAttributesBatchProcessor(benchmark::State& state) {
  Tracer tracer = SharedTracing().GetTracer("tarsel/gateway");
  // Read before the loop, where the library holds the threads until all have arrived, so no span
  // of this run is counted in it yet.
  const uint64_t before = DiscardExporter::exported.load();
  for (auto _ : state) SpanWithSixAttributes(tracer);
  // The threads have all finished their loops by this point, so one flush covers the run. Counters
  // are summed over threads by default, so just one thread may set the share. With 2 threads of
  // 1000 iterations and 1500 spans exported, it is 1500 / 2000 = 0.75.
  if (state.thread_index() == 0) {
    (void)SharedTracing().ForceFlush(Clock::now() + std::chrono::seconds(5));
    // Spans dropped because the queue was full cost less than exported ones.
    state.counters["exported_share"] =
        static_cast<double>(DiscardExporter::exported.load() - before) /
        static_cast<double>(state.iterations() * state.threads());
  }
}
BENCHMARK(BM_SpanSixAttributesBatchProcessor)->Threads(1)->Threads(2);

// The same span with its attributes set from borrowed values, one call per
// attribute as the gateway's span facade makes them.
void SpanWithSixAttributeViews(const Tracer& tracer) {
  SpanPtr span = tracer.StartSpan("mcp.request", {.kind = SpanKind::kServer});
  const auto set = [&](std::string_view key, LabelValue value) {
    // The label is a local of this lambda and the span points straight at it, so neither may be
    // used after the call returns.
    const Label label{key, value};
    span->SetAttributeViews(std::span<const Label>(&label, 1));
  };
  set("request_id", "0b5c1d4e-request");
  set("mesh.payload.kind", "mcp");
  set("mesh.bind_group", int64_t{2100});
  set("mesh.extproc.processor", "tarsel-mcp-gateway");
  set("rpc.method", "tools/call");
  set("payload.parsed", true);
  span->End();
}

void BM_SpanSixAttributeViewsBatchProcessor(benchmark::State& state) {
  Tracer tracer = SharedTracing().GetTracer("tarsel/gateway");
  const uint64_t before = DiscardExporter::exported.load();
  for (auto _ : state) SpanWithSixAttributeViews(tracer);
  if (state.thread_index() == 0) {
    (void)SharedTracing().ForceFlush(Clock::now() + std::chrono::seconds(5));
    // Compare the timings of the two span variants only when their shares are close, since dropped
    // spans cost less.
    state.counters["exported_share"] =
        static_cast<double>(DiscardExporter::exported.load() - before) /
        static_cast<double>(state.iterations() * state.threads());
  }
}
BENCHMARK(BM_SpanSixAttributeViewsBatchProcessor)->Threads(1)->Threads(2);

void BM_SpanSixAttributesTracingDisabled(benchmark::State& state) {
  // The shared helper still builds its strings for a no-op tracer, so this shows what call sites
  // pay with tracing off.
  Tracer tracer = Tracer::Noop();
  for (auto _ : state) SpanWithSixAttributes(tracer);
}
BENCHMARK(BM_SpanSixAttributesTracingDisabled)->Threads(1)->Threads(2);

// All telemetry one observed MCP stream costs: the protocol span with its
// parent taken from "traceparent" and about twenty attributes, plus the
// stream's metrics (in-flight up and down, request count, duration, two
// quality counts).
void BM_PerStreamTelemetry(benchmark::State& state) {
  Tracer tracer = SharedTracing().GetTracer("tarsel/gateway");
  Metrics& m = SharedMetrics();
  // Lives outside the loop because the lookup below returns views into it. The final 01 marks the
  // parent as sampled, so the parent-based sampler keeps these spans.
  const std::string traceparent =
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  for (auto _ : state) {
    SpanContext parent = ExtractTraceContext(
        [&](std::string_view k) -> std::optional<std::string_view> {
          if (k == "traceparent") return traceparent;
          return std::nullopt;
        });
    // Paired with the -1 near the end of the iteration, so the sum stays between 0 and the number
    // of threads and finishes at 0.
    m.in_flight.Add(1);
    SpanPtr span = tracer.StartSpan(
        "mcp.request", {.kind = SpanKind::kServer, .parent = parent});
    // From here to End the span receives 19 attributes in 13 calls, some grouped and some single,
    // so per-call overhead is measured too.
    span->SetAttributes({{"request_id", std::string("0b5c1d4e-request")},
                         {"mesh.payload.kind", std::string("mcp")}});
    span->SetAttribute("mesh.bind_group", int64_t{2100});
    span->SetAttribute("mesh.extproc.processor",
                       std::string("tarsel-mcp-gateway"));
    span->SetAttribute("mesh.extproc.messages", int64_t{3});
    span->SetAttribute("http.request.method", std::string("POST"));
    span->SetAttribute("server.address", std::string("mcp.internal:8080"));
    span->SetAttribute("rpc.jsonrpc.request_id", std::string("42"));
    span->SetAttributes({{"rpc.system", std::string("jsonrpc")},
                         {"rpc.method", std::string("tools/call")},
                         {"mcp.tool", std::string("search")}});
    span->UpdateName("mcp tools/call");
    span->SetAttribute("mcp.is_error", false);
    span->SetAttributes(
        {{"tarsel.ai.mcp.gateway_outcome", std::string("classified")},
         {"status", std::string("200")},
         {"tarsel.ai.observation.request.state", std::string("observed")},
         {"tarsel.ai.observation.response.state", std::string("observed")}});
    span->SetAttribute("tarsel.ai.observation.response_observed", true);
    span->SetAttribute("http.response.status_code", int64_t{200});
    span->SetAttribute("payload.parsed", true);
    span->End();
    // No span context is passed to this or the later recordings, so they take the plain path
    // rather than the exemplar one.
    m.requests.Add(
        1, {{"method_category", "tools/call"}, {"outcome", "classified"}});
    // A fixed value that falls between the bounds 0.01 and 0.025 each time, unlike the walk in the
    // histogram benchmarks.
    m.duration.Record(
        0.0123, {{"method_category", "tools/call"}, {"outcome", "classified"}});
    m.in_flight.Add(-1);
    m.quality.Add(1, {{"phase", "request"}, {"observation_state", "observed"}});
    m.quality.Add(1,
                  {{"phase", "response"}, {"observation_state", "observed"}});
  }
}
BENCHMARK(BM_PerStreamTelemetry)->Threads(1)->Threads(2);

// What the export thread does with a full batch before sending it: 512
// spans shaped like the gateway's (about twenty attributes) encoded into
// one OTLP request. Time per batch; items are spans.
void BM_EncodeSpanBatch(benchmark::State& state) {
  // The spans keep raw pointers to this and to the scope, so both must outlive the batch.
  static const Resource resource(
      Attributes{{"service.name", std::string("tarsel-mcp-gateway")}});
  static const InstrumentationScope scope{"tarsel/gateway", ""};
  std::vector<SpanDataPtr> batch;
  // The batch is built before the timed loop, so creating ids and attributes is not measured.
  for (int i = 0; i < 512; ++i) {
    auto s = std::make_shared<SpanData>();
    s->name = "mcp tools/call";
    s->context.trace_id = NewTraceId();
    s->context.span_id = NewSpanId();
    s->parent_span_id = NewSpanId();
    s->kind = SpanKind::kServer;
    // Start times lie one nanosecond apart, and each span lasts 123456 ns.
    s->start_unix_nano = 1700000000000000000u + i;
    s->end_unix_nano = s->start_unix_nano + 123456;
    s->attributes = {
        {"request_id", std::string("0b5c1d4e-request")},
        {"mesh.payload.kind", std::string("mcp")},
        {"mesh.bind_group", int64_t{2100}},
        {"mesh.extproc.processor", std::string("tarsel-mcp-gateway")},
        {"mesh.extproc.messages", int64_t{3}},
        {"http.request.method", std::string("POST")},
        {"server.address", std::string("mcp.internal:8080")},
        {"rpc.jsonrpc.request_id", std::string("42")},
        {"rpc.system", std::string("jsonrpc")},
        {"rpc.method", std::string("tools/call")},
        {"mcp.tool", std::string("search")},
        {"mcp.is_error", false},
        {"tarsel.ai.mcp.gateway_outcome", std::string("classified")},
        {"status", std::string("200")},
        {"tarsel.ai.observation.request.state", std::string("observed")},
        {"tarsel.ai.observation.response.state", std::string("observed")},
        {"tarsel.ai.observation.response_observed", true},
        {"http.response.status_code", int64_t{200}},
        {"payload.parsed", true}};
    s->resource = &resource;
    s->scope = &scope;
    batch.push_back(std::move(s));
  }
  // Reused across iterations. The size per span below divides the final buffer by one batch, so it
  // holds only if each encoding replaces the previous contents.
  internal::EncodeBuffer buf;
  for (auto _ : state) {
    internal::EncodeSpans(batch, &buf);
    // Makes the result count as used, so the compiler cannot discard the encoding.
    benchmark::DoNotOptimize(buf.bytes().data());
  }
  // Counts spans, not batches: 1000 iterations report 512000 items.
  state.SetItemsProcessed(state.iterations() * batch.size());
  state.counters["bytes_per_span"] =
      static_cast<double>(buf.bytes().size()) / batch.size();
}
BENCHMARK(BM_EncodeSpanBatch);

}  // namespace
}  // namespace telemetry
