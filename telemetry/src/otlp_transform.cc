#include "otlp_transform.h"

#include <vector>

#include "utf8.h"

namespace telemetry::internal {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

void SetString(std::string* field, std::string_view s) {
  if (ValidUtf8(s)) {
    field->assign(s.data(), s.size());
  } else {
    *field = SanitizeUtf8(s);
  }
}

void SetValue(common::AnyValue* out, const AttributeValue& v) {
  switch (v.index()) {
    case 0:
      SetString(out->mutable_string_value(), std::get<0>(v));
      break;
    case 1:
      out->set_bool_value(std::get<1>(v));
      break;
    case 2:
      out->set_int_value(std::get<2>(v));
      break;
    default:
      for (const std::string& s : std::get<3>(v)) {
        SetString(
            out->mutable_array_value()->add_values()->mutable_string_value(),
            s);
      }
      // An empty list still sends an (empty) array value.
      out->mutable_array_value();
      break;
  }
}

void SetAttributes(google::protobuf::RepeatedPtrField<common::KeyValue>* out,
                   const Attributes& attrs) {
  for (const KeyValue& kv : attrs) {
    common::KeyValue* p = out->Add();
    SetString(p->mutable_key(), kv.key);
    SetValue(p->mutable_value(), kv.value);
  }
}

void SetLabels(google::protobuf::RepeatedPtrField<common::KeyValue>* out,
               const LabelSet& labels) {
  for (const auto& [k, v] : labels) {
    common::KeyValue* p = out->Add();
    SetString(p->mutable_key(), k);
    switch (v.index()) {
      case 0:
        SetString(p->mutable_value()->mutable_string_value(), std::get<0>(v));
        break;
      case 1:
        p->mutable_value()->set_bool_value(std::get<1>(v));
        break;
      default:
        p->mutable_value()->set_int_value(std::get<2>(v));
        break;
    }
  }
}

void SetScope(common::InstrumentationScope* out,
              const InstrumentationScope& scope) {
  SetString(out->mutable_name(), scope.name);
  SetString(out->mutable_version(), scope.version);
}

template <size_t N>
void SetBytes(std::string* field, const std::array<uint8_t, N>& a) {
  field->assign(reinterpret_cast<const char*>(a.data()), N);
}

metrics::AggregationTemporality ToProto(Temporality t) {
  return t == Temporality::kDelta ? metrics::AGGREGATION_TEMPORALITY_DELTA
                                  : metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

void SetExemplars(google::protobuf::RepeatedPtrField<metrics::Exemplar>* out,
                  const std::vector<Exemplar>& exemplars, bool is_int) {
  for (const Exemplar& e : exemplars) {
    metrics::Exemplar* p = out->Add();
    p->set_time_unix_nano(e.time_unix_nano);
    if (is_int) {
      p->set_as_int(e.int_value);
    } else {
      p->set_as_double(e.value);
    }
    if (e.HasSpan()) {
      SetBytes(p->mutable_trace_id(), e.trace_id);
      SetBytes(p->mutable_span_id(), e.span_id);
    }
  }
}

}  // namespace

void ToProto(
    const std::vector<SpanDataPtr>& spans,
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest*
        out) {
  // A process has one or two resources and scopes, and a batch mostly runs
  // in one of them: remember the last group and search the few others.
  struct Group {
    const Resource* resource;
    const InstrumentationScope* scope;
    trace::ResourceSpans* rs;
    trace::ScopeSpans* ss;
  };
  std::vector<Group> groups;
  size_t last = 0;  // index into groups; groups.size() while none
  static const Resource kEmptyResource;
  static const InstrumentationScope kEmptyScope;
  for (const SpanDataPtr& s : spans) {
    const Resource* res = s->resource ? s->resource : &kEmptyResource;
    const InstrumentationScope* sc = s->scope ? s->scope : &kEmptyScope;
    if (last == groups.size() || groups[last].resource != res ||
        groups[last].scope != sc) {
      last = groups.size();
      trace::ResourceSpans* rs = nullptr;
      for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].resource != res) continue;
        rs = groups[i].rs;
        if (groups[i].scope == sc) {
          last = i;
          break;
        }
      }
      if (last == groups.size()) {
        if (rs == nullptr) {
          rs = out->add_resource_spans();
          SetAttributes(rs->mutable_resource()->mutable_attributes(),
                        res->attributes());
        }
        trace::ScopeSpans* ss = rs->add_scope_spans();
        SetScope(ss->mutable_scope(), *sc);
        groups.push_back({res, sc, rs, ss});
      }
    }
    trace::ScopeSpans* ss = groups[last].ss;
    trace::Span* p = ss->add_spans();
    SetBytes(p->mutable_trace_id(), s->context.trace_id);
    SetBytes(p->mutable_span_id(), s->context.span_id);
    SetString(p->mutable_trace_state(), s->context.trace_state);
    const bool has_parent =
        std::any_of(s->parent_span_id.begin(), s->parent_span_id.end(),
                    [](uint8_t b) { return b != 0; });
    if (has_parent) SetBytes(p->mutable_parent_span_id(), s->parent_span_id);
    // Low byte: W3C trace flags; then "remote is known" and "remote".
    uint32_t flags = s->context.trace_flags;
    flags |= trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
    if (has_parent && s->parent_remote) {
      flags |= trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
    }
    p->set_flags(flags);
    SetString(p->mutable_name(), s->name);
    p->set_kind(static_cast<trace::Span::SpanKind>(s->kind));
    p->set_start_time_unix_nano(s->start_unix_nano);
    p->set_end_time_unix_nano(s->end_unix_nano);
    SetAttributes(p->mutable_attributes(), s->attributes);
    p->set_dropped_attributes_count(s->dropped_attributes);
    for (const SpanEvent& e : s->events) {
      trace::Span::Event* pe = p->add_events();
      pe->set_time_unix_nano(e.time_unix_nano);
      SetString(pe->mutable_name(), e.name);
      SetAttributes(pe->mutable_attributes(), e.attributes);
    }
    p->set_dropped_events_count(s->dropped_events);
    if (s->status != StatusCode::kUnset) {
      p->mutable_status()->set_code(
          static_cast<trace::Status::StatusCode>(s->status));
      SetString(p->mutable_status()->mutable_message(), s->status_description);
    }
  }
}

void ToProto(
    const ResourceMetrics& rm,
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest*
        out) {
  metrics::ResourceMetrics* prm = out->add_resource_metrics();
  SetAttributes(prm->mutable_resource()->mutable_attributes(),
                rm.resource.attributes());
  for (const ScopeMetrics& scope : rm.scopes) {
    metrics::ScopeMetrics* psm = prm->add_scope_metrics();
    SetScope(psm->mutable_scope(), scope.scope);
    for (const MetricData& m : scope.metrics) {
      metrics::Metric* pm = psm->add_metrics();
      SetString(pm->mutable_name(), m.name);
      SetString(pm->mutable_description(), m.description);
      SetString(pm->mutable_unit(), m.unit);
      if (m.kind == InstrumentKind::kHistogram) {
        metrics::Histogram* h = pm->mutable_histogram();
        h->set_aggregation_temporality(ToProto(m.temporality));
        for (const HistogramPoint& p : m.histograms) {
          metrics::HistogramDataPoint* dp = h->add_data_points();
          SetLabels(dp->mutable_attributes(), p.attributes);
          dp->set_start_time_unix_nano(m.start_unix_nano);
          dp->set_time_unix_nano(m.time_unix_nano);
          dp->set_count(p.count);
          dp->set_sum(p.sum);
          for (uint64_t c : p.counts) dp->add_bucket_counts(c);
          for (double b : p.boundaries) dp->add_explicit_bounds(b);
          if (p.has_min_max) {
            dp->set_min(p.min);
            dp->set_max(p.max);
          }
          SetExemplars(dp->mutable_exemplars(), p.exemplars, false);
        }
        continue;
      }
      metrics::Sum* sum = pm->mutable_sum();
      sum->set_aggregation_temporality(ToProto(m.temporality));
      sum->set_is_monotonic(m.kind == InstrumentKind::kCounter);
      for (const NumberPoint& p : m.numbers) {
        metrics::NumberDataPoint* dp = sum->add_data_points();
        SetLabels(dp->mutable_attributes(), p.attributes);
        dp->set_start_time_unix_nano(m.start_unix_nano);
        dp->set_time_unix_nano(m.time_unix_nano);
        dp->set_as_int(p.value);
        SetExemplars(dp->mutable_exemplars(), p.exemplars, true);
      }
    }
  }
}

}  // namespace telemetry::internal
