#include "otlp_transform.h"

#include <algorithm>
#include <cstring>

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
std::string Bytes(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

template <size_t N>
std::string_view IdBytes(const std::array<uint8_t, N>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), N);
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
      p->set_trace_id(Bytes(e.trace_id));
      p->set_span_id(Bytes(e.span_id));
    }
  }
}

// Writes protobuf wire format into a string, from its start; Finish cuts the
// string to what was written. Fields at their default value are left out as
// proto3 does, and nested messages get their length written in front of
// them once they are complete. Bytes go through a plain pointer into room
// made ahead, not through the string's appends.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Finish() { out_.resize(pos_); }

  // At least `n` writable bytes at the write position.
  char* Room(size_t n) {
    if (out_.size() - pos_ < n) {
      out_.resize(std::max(out_.size() * 2, pos_ + n + 4096));
    }
    return out_.data() + pos_;
  }

  static size_t PutVarint(uint64_t v, char* p) {
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<char>(v);
    return n;
  }
  void Varint(uint64_t v) { pos_ += PutVarint(v, Room(10)); }
  void Tag(uint32_t field, uint32_t wire_type) {
    Varint(field << 3 | wire_type);
  }

  // A length-delimited field whose content is written next; End writes its
  // length in front of it. `room` bytes are set aside for the length: one
  // fits most nested messages, a span needs two, a batch three; a length
  // that needs another size moves the content once.
  struct Mark {
    size_t start;
    size_t room;
  };
  Mark Begin(uint32_t field, size_t room = 1) {
    char* p = Room(5 + room);
    pos_ += PutVarint(field << 3 | 2, p) + room;
    return {pos_, room};
  }
  void End(Mark m) {
    const size_t len = pos_ - m.start;
    if (len < 0x80 && m.room == 1) {
      out_[m.start - 1] = static_cast<char>(len);
      return;
    }
    char buf[10];
    const size_t n = PutVarint(len, buf);
    if (n > m.room) {
      Room(n - m.room);
      std::memmove(out_.data() + m.start + (n - m.room), out_.data() + m.start,
                   len);
      pos_ += n - m.room;
    } else if (n < m.room) {
      std::memmove(out_.data() + m.start - (m.room - n), out_.data() + m.start,
                   len);
      pos_ -= m.room - n;
    }
    std::memcpy(out_.data() + m.start - m.room, buf, n);
  }

  void Bytes(uint32_t field, std::string_view b) {
    char* p = Room(b.size() + 15);
    size_t n = PutVarint(field << 3 | 2, p);
    n += PutVarint(b.size(), p + n);
    std::memcpy(p + n, b.data(), b.size());
    pos_ += n + b.size();
  }
  // Proto3 leaves an empty text out; a oneof member (`always`) is written
  // even when empty. Invalid UTF-8 is repaired on the way.
  void String(uint32_t field, std::string_view s, bool always = false) {
    if (s.empty() && !always) return;
    if (ValidUtf8(s)) {
      Bytes(field, s);
    } else {
      Bytes(field, SanitizeUtf8(s));
    }
  }
  void Uint(uint32_t field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  void Fixed64(uint32_t field, uint64_t v) {
    if (v == 0) return;
    char* p = Room(13);
    const size_t n = PutVarint(field << 3 | 1, p);
    for (int i = 0; i < 8; ++i) p[n + i] = static_cast<char>(v >> (8 * i));
    pos_ += n + 8;
  }
  void Fixed32(uint32_t field, uint32_t v) {
    if (v == 0) return;
    char* p = Room(9);
    const size_t n = PutVarint(field << 3 | 5, p);
    for (int i = 0; i < 4; ++i) p[n + i] = static_cast<char>(v >> (8 * i));
    pos_ += n + 4;
  }

  // AnyValue: exactly one member, written even at its default.
  void Value(uint32_t field, const AttributeValue& v) {
    const Mark any = Begin(field);
    switch (v.index()) {
      case 0:
        String(1, std::get<0>(v), true);
        break;
      case 1:
        Tag(2, 0);
        Varint(std::get<1>(v) ? 1 : 0);
        break;
      case 2:
        Tag(3, 0);
        Varint(static_cast<uint64_t>(std::get<2>(v)));
        break;
      default: {
        // An empty list still sends an (empty) array value.
        const Mark array = Begin(5);
        for (const std::string& s : std::get<3>(v)) {
          const Mark item = Begin(1);
          String(1, s, true);
          End(item);
        }
        End(array);
        break;
      }
    }
    End(any);
  }

  void KeyValues(uint32_t field, const Attributes& attrs) {
    for (const KeyValue& kv : attrs) {
      const Mark p = Begin(field);
      String(1, kv.key);
      Value(2, kv.value);
      End(p);
    }
  }

  void SpanMessage(uint32_t field, const SpanData& s) {
    const Mark p = Begin(field, 2);
    Bytes(1, IdBytes(s.context.trace_id));
    Bytes(2, IdBytes(s.context.span_id));
    String(3, s.context.trace_state);
    const bool has_parent =
        std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                    [](uint8_t b) { return b != 0; });
    if (has_parent) {
      Bytes(4, IdBytes(s.parent_span_id));
    }
    String(5, s.name);
    Uint(6, static_cast<uint64_t>(s.kind));
    Fixed64(7, s.start_unix_nano);
    Fixed64(8, s.end_unix_nano);
    KeyValues(9, s.attributes);
    Uint(10, s.dropped_attributes);
    for (const SpanEvent& e : s.events) {
      const Mark ev = Begin(11);
      Fixed64(1, e.time_unix_nano);
      String(2, e.name);
      KeyValues(3, e.attributes);
      End(ev);
    }
    Uint(12, s.dropped_events);
    if (s.status != StatusCode::kUnset) {
      const Mark st = Begin(15);
      String(2, s.status_description);
      Uint(3, static_cast<uint64_t>(s.status));
      End(st);
    }
    // Low byte: W3C trace flags; then "remote is known" and "remote".
    uint32_t flags = s.context.trace_flags;
    flags |= trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
    if (has_parent && s.parent_remote) {
      flags |= trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
    }
    Fixed32(16, flags);
    End(p);
  }

 private:
  std::string& out_;
  size_t pos_ = 0;
};

}  // namespace

void SpanEncoder::Encode(const std::vector<SpanDataPtr>& spans,
                         std::string* out) {
  static const Resource kEmptyResource;
  static const InstrumentationScope kEmptyScope;
  for (size_t i = 0; i < groups_used_; ++i) groups_[i].spans.clear();
  groups_used_ = 0;
  for (const SpanDataPtr& s : spans) {
    const Resource* res = s->resource ? s->resource : &kEmptyResource;
    const InstrumentationScope* sc = s->scope ? s->scope : &kEmptyScope;
    // Nearly always one group: the last one used is tried first.
    size_t g = groups_used_;
    if (g > 0 && groups_[g - 1].resource == res && groups_[g - 1].scope == sc) {
      --g;
    } else {
      g = 0;
      while (g < groups_used_ &&
             (groups_[g].resource != res || groups_[g].scope != sc)) {
        ++g;
      }
    }
    if (g == groups_used_) {
      if (groups_.size() == groups_used_) groups_.emplace_back();
      groups_[g].resource = res;
      groups_[g].scope = sc;
      groups_[g].done = false;
      ++groups_used_;
    }
    groups_[g].spans.push_back(s.get());
  }

  Writer w(*out);
  for (size_t i = 0; i < groups_used_; ++i) {
    if (groups_[i].done) continue;
    const Resource* res = groups_[i].resource;
    const Writer::Mark rs = w.Begin(1, 3);  // ResourceSpans
    const Writer::Mark resource = w.Begin(1);
    w.KeyValues(1, res->attributes());
    w.End(resource);
    // Every scope of this resource, in order of first appearance.
    for (size_t j = i; j < groups_used_; ++j) {
      if (groups_[j].done || groups_[j].resource != res) continue;
      groups_[j].done = true;
      const Writer::Mark ss = w.Begin(2, 3);  // ScopeSpans
      const Writer::Mark scope = w.Begin(1);
      w.String(1, groups_[j].scope->name);
      w.String(2, groups_[j].scope->version);
      w.End(scope);
      for (const SpanData* s : groups_[j].spans) w.SpanMessage(2, *s);
      w.End(ss);
    }
    w.End(rs);
  }
  w.Finish();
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
