/*
 * Turns OTEL_* environment variables into resource attributes, an exemplar filter and the options
 * of exporters, span processors, metric readers and spans. Small readers fetch and parse one
 * variable each; the public functions call them and overwrite an option only with a value that
 * parsed, so what the caller passed in otherwise stays. An empty variable counts as unset. What
 * can't be used is told to ReportError, and the functions go on with the rest. OtlpVar looks up a
 * signal's own variable before the general one and hands back the name it used for the error text.
 */
#include "telemetry/env.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "telemetry/error_handler.h"
#include "text.h"

namespace telemetry {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  // Empty counts as unset, so a caller with a fallback variable still tries it.
  if (v == nullptr || *v == '\0') return std::nullopt;
  // Copied at once: a later change of the environment may invalidate what getenv points to.
  return std::string(v);
}

// Takes either case: 'f' and 'F' both give 15. Anything but a hex digit gives -1.
int HexValue(char c) {
  if (internal::IsDigit(c)) return c - '0';
  c = internal::ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes each %XX to one byte and gives nothing for a cut or non-hex escape; a '+' stays a plus.
// ParseList splits before it decodes, so "a%2Cb" is how a value holds a comma.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: in "a%4" the '%' is at 1 and 1 + 2 >= 3, so the text is
    // malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "2C" this is 2 << 4 | 12 = 44, a comma.
    out += static_cast<char>(hi << 4 | lo);
    // Together with the loop's own step this moves past the second digit.
    i += 2;
  }
  return out;
}

// One member of a "k=v,k2=v2" list, by its 1-based position.
struct Member {
  size_t position;
  // Kept as written: only the value is percent-decoded.
  std::string key;
  std::string value;
};

// "k=v,k2=v2" with percent-encoded values. Empty members are skipped; the
// positions of malformed ones (never their text, which may hold a
// credential) go to `malformed`.
std::vector<Member> ParseList(std::string_view text,
                              std::vector<size_t>* malformed) {
  std::vector<Member> out;
  size_t position = 0;
  for (std::string_view member : internal::Split(text, ',')) {
    // Counted before empty members are skipped, so that a reported position fits the text as
    // written: in "a=1,,b" the malformed member is 3.
    ++position;
    member = internal::Trim(member);
    if (member.empty()) continue;
    // The first '=' splits, so "k=a=b" has the value "a=b".
    const size_t eq = member.find('=');
    std::optional<std::string> value;
    std::string_view key;
    if (eq != std::string_view::npos) {
      key = internal::Trim(member.substr(0, eq));
      // Trimmed before decoding, so that an encoded space (%20) at either end survives.
      value = PercentDecode(internal::Trim(member.substr(eq + 1)));
    }
    // A member without '=' still has an empty key and ends here too. An empty value is accepted,
    // an empty key is not.
    if (key.empty() || !value) {
      malformed->push_back(position);
      continue;
    }
    out.push_back(Member{position, std::string(key), std::move(*value)});
  }
  return out;
}

// "member 2 is" or "members 2, 5 are".
std::string Positions(const std::vector<size_t>& positions) {
  std::string out = positions.size() == 1 ? "member " : "members ";
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(positions[i]);
  }
  out += positions.size() == 1 ? " is" : " are";
  return out;
}

// The signal's own variable, else the general one.
std::optional<std::string> OtlpVar(Signal signal, std::string_view suffix,
                                   std::string* used) {
  // For traces and "HEADERS" the names are OTEL_EXPORTER_OTLP_TRACES_HEADERS, then
  // OTEL_EXPORTER_OTLP_HEADERS. `used` is written only when one of them has a value.
  const std::string own =
      internal::Cat("OTEL_EXPORTER_OTLP_",
                    signal == Signal::kTraces ? "TRACES_" : "METRICS_", suffix);
  const std::string general = internal::Cat("OTEL_EXPORTER_OTLP_", suffix);
  for (const std::string& name : {own, general}) {
    if (std::optional<std::string> v = Get(name.c_str())) {
      *used = name;
      return v;
    }
  }
  return std::nullopt;
}

// Gives nothing when the variable is unset, and reports it when it is not a number or negative.
// Zero is passed on, so a caller for which it means nothing must check for it.
std::optional<std::chrono::milliseconds> Millis(const char* name) {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  int64_t ms;
  if (!internal::Parse(internal::Trim(*v), &ms) || ms < 0) {
    ReportError(absl::InvalidArgumentError(
        internal::Cat(name, ": not a number of milliseconds: \"", *v, "\"")));
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// Refuses zero, so the caller's own size stays; Limit is the reader for which zero is a value.
std::optional<size_t> Count(const char* name) {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  uint64_t n;
  if (!internal::Parse(internal::Trim(*v), &n) || n == 0) {
    ReportError(absl::InvalidArgumentError(
        internal::Cat(name, ": not a positive integer: \"", *v, "\"")));
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

// A limit: zero or more.
std::optional<size_t> Limit(const char* name) {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  uint64_t n;
  if (!internal::Parse(internal::Trim(*v), &n)) {
    ReportError(absl::InvalidArgumentError(
        internal::Cat(name, ": not a non-negative integer: \"", *v, "\"")));
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

// A file named by a variable. Unreadable: reported, and nothing.
std::optional<std::string> ReadNamedFile(const std::string& variable,
                                         const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Copying through rdbuf leaves the state of `in` as it was after opening. A file that opens but
  // is empty, or can't be read from its start, therefore shows only as empty text.
  if (!in || ss.str().empty()) {
    ReportError(absl::NotFoundError(
        internal::Cat(variable, ": cannot read \"", path,
                      "\"; the exporter starts without it")));
    return std::nullopt;
  }
  return ss.str();
}
}  // namespace

// Starts from an empty list, which is also the result when neither variable is set. A malformed
// OTEL_RESOURCE_ATTRIBUTES doesn't keep OTEL_SERVICE_NAME from being applied.
Attributes ResourceAttributesFromEnv() {
  Attributes attrs;
  if (std::optional<std::string> v = Get("OTEL_RESOURCE_ATTRIBUTES")) {
    std::vector<size_t> malformed;
    std::vector<Member> members = ParseList(*v, &malformed);
    if (!malformed.empty()) {
      // A partly read value would describe a different service than the
      // operator wrote, so none of it is taken.
      ReportError(absl::InvalidArgumentError(
          internal::Cat("OTEL_RESOURCE_ATTRIBUTES: ", Positions(malformed),
                        " not key=value; the whole value is discarded")));
    } else {
      for (Member& m : members) {
        // Overwrites a repeated key, so "a=1,a=2" ends as a=2 alone.
        SetAttribute(attrs, m.key, std::move(m.value));
      }
    }
  }
  // Comes after the list so that it wins over a service.name given there. The value is taken as it
  // is, neither trimmed nor percent-decoded.
  if (std::optional<std::string> v = Get("OTEL_SERVICE_NAME")) {
    SetAttribute(attrs, "service.name", *v);
  }
  return attrs;
}

// Says why a header is not valid metadata, or gives an empty view when it is. The text is a
// literal, so it outlives the call, and it never quotes the key or value, which may hold a
// credential. The key must already be in lower case.
std::string_view GrpcMetadataFault(std::string_view key,
                                   std::string_view value) {
  if (key.empty()) return "an empty key";
  for (char c : key) {
    if (!internal::IsLower(c) && !internal::IsDigit(c) && c != '-' &&
        c != '_' && c != '.') {
      return "a key character outside 0-9 a-z - _ .";
    }
  }
  if (internal::StartsWith(key, "grpc-")) return "a key reserved by gRPC";
  if (internal::EndsWith(key, "-bin")) return {};  // any bytes
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it is
    // unsigned they meet the second.
    if (c < 0x20 || c > 0x7e) return "a value byte outside printable ASCII";
  }
  return {};
}

// An up-down counter is cumulative under every preference. For the other kinds kLowMemory gives
// the same answer as kDelta.
Temporality TemporalityOf(TemporalityPreference preference,
                          InstrumentKind kind) {
  if (preference == TemporalityPreference::kCumulative ||
      kind == InstrumentKind::kUpDownCounter) {
    return Temporality::kCumulative;
  }
  return Temporality::kDelta;
}

// Fills in what the caller left open: headers, root certificates and the client pair already in
// `options` are kept, and `timeout_fixed_by_caller` keeps the timeout.
void ApplyOtlpEnv(Signal signal, OtlpOptions& options,
                  bool timeout_fixed_by_caller) {
  std::string name;
  if (std::optional<std::string> v = OtlpVar(signal, "HEADERS", &name)) {
    std::vector<size_t> malformed;
    for (Member& m : ParseList(*v, &malformed)) {
      // gRPC metadata keys are lower case; the caller's headers win.
      std::string key = internal::Lower(m.key);
      if (std::string_view fault = GrpcMetadataFault(key, m.value);
          !fault.empty()) {
        ReportError(absl::InvalidArgumentError(
            internal::Cat(name, ": member ", m.position, " has ", fault,
                          " and is not valid gRPC metadata, dropped")));
        continue;
      }
      // emplace leaves a key that is already there alone. Of two members with one key the first
      // therefore stays, unlike in ResourceAttributesFromEnv: "X-A=1,x-a=2" sends 1.
      options.headers.emplace(std::move(key), std::move(m.value));
    }
    if (!malformed.empty()) {
      ReportError(absl::InvalidArgumentError(internal::Cat(
          name, ": ", Positions(malformed), " not key=value, dropped")));
    }
  }
  if (std::optional<std::string> v = OtlpVar(signal, "COMPRESSION", &name)) {
    const std::string c = internal::Lower(internal::Trim(*v));
    if (c == "gzip") {
      options.gzip = true;
    } else if (c != "none") {
      ReportError(absl::InvalidArgumentError(
          internal::Cat(name, ": unsupported compression \"", *v, "\"")));
    }
  }
  if (!timeout_fixed_by_caller) {
    const char* var = signal == Signal::kTraces
                          ? "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"
                          : "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
    std::optional<std::chrono::milliseconds> t = Millis(var);
    if (!t) t = Millis("OTEL_EXPORTER_OTLP_TIMEOUT");
    // A malformed timeout of the signal falls back to the general variable, but a zero doesn't: it
    // parsed, so the fallback is not read and options.timeout stays.
    if (t && t->count() > 0) options.timeout = *t;
  }
  if (options.root_certificates_pem.empty()) {
    if (std::optional<std::string> path =
            OtlpVar(signal, "CERTIFICATE", &name)) {
      if (auto pem = ReadNamedFile(name, *path)) {
        options.root_certificates_pem = std::move(*pem);
      }
    }
  }
  // Read only when the caller gave neither half, since a key from the environment need not fit the
  // caller's certificate.
  if (options.client_certificate_pem.empty() &&
      options.client_key_pem.empty()) {
    // The halves are looked up one by one, so the certificate may come from the signal's variable
    // and the key from the general one. Each needs its own name for the error text.
    std::string key_name;
    std::optional<std::string> cert_path =
        OtlpVar(signal, "CLIENT_CERTIFICATE", &name);
    std::optional<std::string> key_path =
        OtlpVar(signal, "CLIENT_KEY", &key_name);
    if (cert_path.has_value() != key_path.has_value()) {
      ReportError(absl::InvalidArgumentError(internal::Cat(
          cert_path ? name : key_name,
          ": client certificate and key go "
          "together; the exporter starts without a client certificate")));
    } else if (cert_path) {
      std::optional<std::string> cert = ReadNamedFile(name, *cert_path);
      std::optional<std::string> key = ReadNamedFile(key_name, *key_path);
      // Both files are read before this test, so that two unreadable ones are both reported. One
      // alone leaves the pair unset.
      if (cert && key) {
        options.client_certificate_pem = std::move(*cert);
        options.client_key_pem = std::move(*key);
      }
    }
  }
  if (signal == Signal::kMetrics) {
    const char* var = "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE";
    // Read with Get, not OtlpVar, as this variable has no general form.
    if (std::optional<std::string> v = Get(var)) {
      const std::string p = internal::Lower(internal::Trim(*v));
      if (p == "cumulative") {
        options.temporality = TemporalityPreference::kCumulative;
      } else if (p == "delta") {
        options.temporality = TemporalityPreference::kDelta;
      } else if (p == "lowmemory") {
        options.temporality = TemporalityPreference::kLowMemory;
      } else {
        ReportError(absl::InvalidArgumentError(internal::Cat(
            var, ": unknown preference \"", *v, "\"; cumulative is used")));
      }
    }
  }
}

// The values are not checked against each other here. NewState does that: a queue of 100 with a
// batch of 512 ends with batches of 100, and a delay or timeout of zero becomes the default.
BatchSpanProcessorOptions BatchSpanProcessorOptionsFromEnv(
    BatchSpanProcessorOptions o) {
  if (auto n = Count("OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue_size = *n;
  if (auto n = Count("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) {
    o.max_export_batch_size = *n;
  }
  if (auto t = Millis("OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = *t;
  if (auto t = Millis("OTEL_BSP_EXPORT_TIMEOUT")) o.export_timeout = *t;
  return o;
}

// A zero is ignored here, so the interval and timeout passed in stay.
PeriodicReaderOptions PeriodicReaderOptionsFromEnv(PeriodicReaderOptions o) {
  if (auto t = Millis("OTEL_METRIC_EXPORT_INTERVAL"); t && t->count() > 0) {
    o.interval = *t;
  }
  if (auto t = Millis("OTEL_METRIC_EXPORT_TIMEOUT"); t && t->count() > 0) {
    o.timeout = *t;
  }
  return o;
}

// Surrounding space and case don't matter. Unset gives kTraceBased silently, an unknown name gives
// it with a report.
ExemplarFilter ExemplarFilterFromEnv() {
  const char* var = "OTEL_METRICS_EXEMPLAR_FILTER";
  std::optional<std::string> v = Get(var);
  if (!v) return ExemplarFilter::kTraceBased;
  const std::string f = internal::Lower(internal::Trim(*v));
  if (f == "trace_based") return ExemplarFilter::kTraceBased;
  if (f == "always_on") return ExemplarFilter::kAlwaysOn;
  if (f == "always_off") return ExemplarFilter::kAlwaysOff;
  ReportError(absl::InvalidArgumentError(internal::Cat(
      var, ": unknown filter \"", *v, "\"; trace_based is used")));
  return ExemplarFilter::kTraceBased;
}

// Only the attribute count and the value length have a general variable to fall back to, which is
// also read when the span's own is malformed. Zero is a valid limit and is stored.
SpanLimits SpanLimitsFromEnv(SpanLimits o) {
  std::optional<size_t> n = Limit("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT");
  if (!n) n = Limit("OTEL_ATTRIBUTE_COUNT_LIMIT");
  if (n) o.max_attributes = *n;
  n = Limit("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT");
  if (!n) n = Limit("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT");
  if (n) o.max_attribute_value_length = *n;
  // The inner parentheses mark the assignment as meant. Each one replaces `n`, so a result never
  // carries over to the next limit.
  if ((n = Limit("OTEL_SPAN_EVENT_COUNT_LIMIT"))) o.max_events = *n;
  if ((n = Limit("OTEL_SPAN_LINK_COUNT_LIMIT"))) o.max_links = *n;
  if ((n = Limit("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT"))) {
    o.max_event_attributes = *n;
  }
  if ((n = Limit("OTEL_LINK_ATTRIBUTE_COUNT_LIMIT"))) {
    o.max_link_attributes = *n;
  }
  return o;
}

}  // namespace telemetry
