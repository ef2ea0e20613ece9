#include "otlp_transform.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/utf8.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace telemetry::internal {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

void SetString(std::string* field, std::string_view s) {
  if (base::utf8::Valid(s)) {
    field->assign(s.data(), s.size());
  } else {
    *field = base::utf8::Sanitize(s);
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
std::string_view AsBytes(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

template <size_t N>
void SetBytes(std::string* field, const std::array<uint8_t, N>& a) {
  field->assign(AsBytes(a));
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

// Bytes reserved for the length of a nested message as it begins.
constexpr size_t kSmallMessage = 1;  // bytes reserved for a length < 128
constexpr size_t kSpanMessage = 2;   // < 16 KiB
constexpr size_t kLargeMessage = 3;  // < 2 MiB

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace

// A protobuf wire writer straight into an EncodeBuffer's memory. A nested
// message reserves room for its length as it begins and settles it when it
// ends, moving the content only when the guess was wrong, so that every
// length is minimal as protobuf writes it.
class WireWriter {
 public:
  explicit WireWriter(EncodeBuffer* out) : out_(*out) { out_.size_ = 0; }

  void Varint(uint32_t field, uint64_t v) {
    char* p = Room(20);
    p = PutVarint(p, field << 3);
    pos_ = PutVarint(p, v) - out_.data_.get();
  }
  void Fixed32(uint32_t field, uint32_t v) {
    char* p = PutVarint(Room(9), (field << 3) | 5);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
    pos_ = p - out_.data_.get();
  }
  void Fixed64(uint32_t field, uint64_t v) {
    char* p = PutVarint(Room(13), (field << 3) | 1);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(v >> (8 * i));
    pos_ = p - out_.data_.get();
  }
  // Length-delimited bytes, written even when empty.
  void Bytes(uint32_t field, std::string_view v) {
    char* p = PutVarint(Room(10 + v.size()), (field << 3) | 2);
    p = PutVarint(p, v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    pos_ = p + v.size() - out_.data_.get();
  }
  // A UTF-8 string field that proto3 leaves out when empty.
  void String(uint32_t field, std::string_view v) {
    if (!v.empty()) Utf8(field, v);
  }
  // A UTF-8 string field written even when empty (a oneof member).
  void Utf8(uint32_t field, std::string_view v) {
    if (base::utf8::Valid(v)) {
      Bytes(field, v);
    } else {
      Bytes(field, base::utf8::Sanitize(v));
    }
  }

  // Starts a nested message; returns what End takes.
  size_t Begin(uint32_t field, size_t reserve) {
    char* p = PutVarint(Room(5 + reserve), (field << 3) | 2);
    pos_ = p - out_.data_.get() + reserve;
    return pos_ << 2 | reserve;
  }
  void End(size_t mark) {
    const size_t reserved = mark & 3;
    const size_t start = mark >> 2;
    const size_t len = pos_ - start;
    const size_t need = VarintSize(len);
    if (need != reserved) {
      char* base = Room(need) - pos_;  // may move the buffer
      std::memmove(base + start - reserved + need, base + start, len);
      pos_ = pos_ - reserved + need;
    }
    PutVarint(out_.data_.get() + start - reserved, len);
  }

  void Finish() { out_.size_ = pos_; }

 private:
  // At least `n` writable bytes at pos_; returns where they start.
  char* Room(size_t n) {
    if (pos_ + n > out_.capacity_) {
      const size_t capacity = std::max(out_.capacity_ * 2, pos_ + n + 4096);
      std::unique_ptr<char[]> data(new char[capacity]);
      if (pos_ > 0) std::memcpy(data.get(), out_.data_.get(), pos_);
      out_.data_ = std::move(data);
      out_.capacity_ = capacity;
    }
    return out_.data_.get() + pos_;
  }

  EncodeBuffer& out_;
  size_t pos_ = 0;
};

namespace {

void WriteValue(WireWriter& w, uint32_t field, const AttributeValue& v) {
  const size_t any = w.Begin(field, kSmallMessage);
  switch (v.index()) {
    case 0:
      w.Utf8(1, std::get<0>(v));
      break;
    case 1:
      w.Varint(2, std::get<1>(v) ? 1 : 0);
      break;
    case 2:
      w.Varint(3, static_cast<uint64_t>(std::get<2>(v)));
      break;
    default: {
      // An empty list still sends an (empty) array value.
      const size_t array = w.Begin(5, kSmallMessage);
      for (const std::string& s : std::get<3>(v)) {
        const size_t item = w.Begin(1, kSmallMessage);
        w.Utf8(1, s);
        w.End(item);
      }
      w.End(array);
      break;
    }
  }
  w.End(any);
}

void WriteAttributes(WireWriter& w, uint32_t field, const Attributes& attrs) {
  for (const KeyValue& kv : attrs) {
    const size_t m = w.Begin(field, kSmallMessage);
    w.String(1, kv.key);
    WriteValue(w, 2, kv.value);
    w.End(m);
  }
}

void WriteSpan(WireWriter& w, const SpanData& s) {
  const size_t m = w.Begin(2, kSpanMessage);
  w.Bytes(1, AsBytes(s.context.trace_id));
  w.Bytes(2, AsBytes(s.context.span_id));
  w.String(3, s.context.trace_state);
  const bool has_parent =
      std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                  [](uint8_t b) { return b != 0; });
  if (has_parent) w.Bytes(4, AsBytes(s.parent_span_id));
  w.String(5, s.name);
  if (s.kind != SpanKind{}) w.Varint(6, static_cast<uint64_t>(s.kind));
  if (s.start_unix_nano != 0) w.Fixed64(7, s.start_unix_nano);
  if (s.end_unix_nano != 0) w.Fixed64(8, s.end_unix_nano);
  WriteAttributes(w, 9, s.attributes);
  if (s.dropped_attributes != 0) w.Varint(10, s.dropped_attributes);
  for (const SpanEvent& e : s.events) {
    const size_t ev = w.Begin(11, kSmallMessage);
    if (e.time_unix_nano != 0) w.Fixed64(1, e.time_unix_nano);
    w.String(2, e.name);
    WriteAttributes(w, 3, e.attributes);
    w.End(ev);
  }
  if (s.dropped_events != 0) w.Varint(12, s.dropped_events);
  if (s.status != StatusCode::kUnset) {
    const size_t st = w.Begin(15, kSmallMessage);
    w.String(2, s.status_description);
    w.Varint(3, static_cast<uint64_t>(s.status));
    w.End(st);
  }
  // Low byte: W3C trace flags; then "remote is known" and "remote".
  uint32_t flags = s.context.trace_flags;
  flags |= trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
  if (has_parent && s.parent_remote) {
    flags |= trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
  }
  w.Fixed32(16, flags);
  w.End(m);
}

// The records of a batch were written on other cores and have mostly left
// this one's caches; their attribute lists, and the texts those point to,
// are asked for a span or two ahead so that the loads overlap the writing.
void PrefetchLines(const void* p, size_t bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t a = first; a < end; a += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(a));
  }
}

void PrefetchAttributeList(const SpanData& s) {
  PrefetchLines(s.attributes.data(), s.attributes.size() * sizeof(KeyValue));
}

// Reads the attribute list, which should be in cache by now.
void PrefetchAttributeTexts(const SpanData& s) {
  for (const KeyValue& kv : s.attributes) {
    __builtin_prefetch(kv.key.data());
    if (const auto* text = std::get_if<std::string>(&kv.value)) {
      __builtin_prefetch(text->data());
    }
  }
}

// Writes the spans for which `belongs` holds, in batch order.
template <typename Belongs>
void WriteSpans(WireWriter& w, const std::vector<SpanDataPtr>& spans,
                const Belongs& belongs) {
  const size_t n = spans.size();
  if (n > 0) PrefetchAttributeList(*spans[0]);
  if (n > 1) PrefetchAttributeList(*spans[1]);
  if (n > 0) PrefetchAttributeTexts(*spans[0]);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 < n) PrefetchAttributeList(*spans[i + 2]);
    if (i + 1 < n) PrefetchAttributeTexts(*spans[i + 1]);
    const SpanData& s = *spans[i];
    if (belongs(s)) WriteSpan(w, s);
  }
}

}  // namespace

// Spans go to the wire without protobuf messages: building a batch of
// messages, sizing, serialising and freeing them cost several times the
// bytes themselves. The output is what protobuf would write for the same
// request (fields in number order, proto3 defaults left out), so any OTLP
// receiver parses it.
void EncodeSpans(const std::vector<SpanDataPtr>& spans, EncodeBuffer* out) {
  WireWriter w(out);
  static const Resource kEmptyResource;
  static const InstrumentationScope kEmptyScope;
  const auto resource_of = [](const SpanData& s) {
    return s.resource ? s.resource : &kEmptyResource;
  };
  const auto scope_of = [](const SpanData& s) {
    return s.scope ? s.scope : &kEmptyScope;
  };
  // A process has one or two resources and scopes: groups in the order
  // they first appear, each written with its spans in batch order.
  struct Group {
    const Resource* resource;
    const InstrumentationScope* scope;
  };
  absl::InlinedVector<Group, 4> groups;
  for (const SpanDataPtr& s : spans) {
    const Group g{resource_of(*s), scope_of(*s)};
    if (!groups.empty() && groups.back().resource == g.resource &&
        groups.back().scope == g.scope) {
      continue;
    }
    if (std::none_of(groups.begin(), groups.end(), [&](const Group& o) {
          return o.resource == g.resource && o.scope == g.scope;
        })) {
      groups.push_back(g);
    }
  }
  for (size_t r = 0; r < groups.size(); ++r) {
    const Resource* res = groups[r].resource;
    if (std::any_of(groups.begin(), groups.begin() + r,
                    [&](const Group& o) { return o.resource == res; })) {
      continue;  // written with the first group of this resource
    }
    const size_t resource_spans = w.Begin(1, kLargeMessage);
    const size_t resource = w.Begin(1, kSmallMessage);
    WriteAttributes(w, 1, res->attributes());
    w.End(resource);
    for (size_t g = r; g < groups.size(); ++g) {
      if (groups[g].resource != res) continue;
      const InstrumentationScope* sc = groups[g].scope;
      const size_t scope_spans = w.Begin(2, kLargeMessage);
      const size_t scope = w.Begin(1, kSmallMessage);
      w.String(1, sc->name);
      w.String(2, sc->version);
      w.End(scope);
      WriteSpans(w, spans, [&](const SpanData& s) {
        return resource_of(s) == res && scope_of(s) == sc;
      });
      w.End(scope_spans);
    }
    w.End(resource_spans);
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
