#include "policy/policy.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <locale.h>
#include <re2/re2.h>

#include <atomic>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <optional>

#include "base/utf8.h"
#include "core/json/decoder.h"

namespace tarsel::mcp {

// A header rule's effective settings; see ExpectedHeaderRule::compiled.
// The matchers are compiled on first use, once, so that a stream pays only
// for the patterns its requests reach.
// What the patterns of one document may compile to, in RE2 program
// instructions, all together. Matching costs up to program size times value
// length, so a document of hundreds of large programs could hold a stream
// for seconds; patterns past the budget count as not compiling.
struct PatternBudget {
  std::atomic<int64_t> remaining;
};

struct CompiledHeaderRule {
  CompiledHeaderRule(const ExpectedHeaderRule& rule,
                     std::shared_ptr<PatternBudget> budget = nullptr);

  // Null when the rule has no pattern or it does not compile.
  const re2::RE2* pattern() const;
  // Compiles the pattern now, within the budget; true when a pattern was
  // lost to the budget (too large on its own, or past what is left).
  bool Precompile() const;
  // Case-insensitive literal matcher of `destination` (not empty); null if
  // it does not compile, and then bytes must be equal.
  const re2::RE2* destination_fold() const;
  // What this rule's compiled form holds; see PolicyFootprint.
  size_t footprint() const;

  std::string name;
  std::string destination;
  std::string exact;
  std::string regex;
  bool present = false;

 private:
  std::shared_ptr<PatternBudget> budget_;
  mutable std::once_flag pattern_once_;
  mutable std::unique_ptr<const re2::RE2> pattern_;
  mutable bool over_budget_ = false;  // written once under pattern_once_
  mutable std::once_flag fold_once_;
  mutable std::unique_ptr<const re2::RE2> fold_;
};

namespace {

// Debian's abseil has its own string_view type.
absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The C library's UTF-8 locale, whose tables map every Unicode letter to its
// lower case; null where the system lacks it.
locale_t UTF8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// Unicode lower case, character by character (so the Kelvin sign becomes k).
// Bytes that are not UTF-8 are kept.
std::string LowerCase(std::string_view s) {
  locale_t loc = UTF8Locale();
  if (IsASCII(s) || loc == locale_t{})
    return absl::AsciiStrToLower(AbslView(s));
  locale_t previous = uselocale(loc);
  std::string out;
  out.reserve(s.size());
  std::mbstate_t in{}, outs{};
  size_t i = 0;
  while (i < s.size()) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &in);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += s[i++];
      in = std::mbstate_t{};
      continue;
    }
    if (n == 0) n = 1;  // an embedded NUL
    char buf[MB_LEN_MAX];
    size_t m =
        std::wcrtomb(buf, static_cast<wchar_t>(std::towlower(wc)), &outs);
    if (m == static_cast<size_t>(-1)) {
      out.append(s.data() + i, n);
      outs = std::mbstate_t{};
    } else {
      out.append(buf, m);
    }
    i += n;
  }
  uselocale(previous);
  return out;
}

// Memory budget of one compiled pattern, program and match cache together.
// Under RE2's default of 8 MiB a 13-byte pattern such as (?i)\pL{100} takes
// a tenth of a second or more to compile into a 10 MB program, and the match
// caches of a document's hundreds of patterns may each grow to megabytes.
// With this budget such a pattern fails to compile within milliseconds;
// programs of about 20,000 instructions still fit, and larger ones count as
// not compiling. Programs of more than about a thousand instructions (large
// Unicode classes) may outgrow the cache and match more slowly, still in
// linear time.
constexpr int64_t kPatternMaxMem = 256 << 10;

// What PolicyFootprint counts for one compiled pattern: a base for the RE2
// object, its parsed form and a first match cache, and a share per program
// instruction. Chosen over measurements of RE2 on Debian 12 (a short
// literal: 1.0 KiB compiled, 2.0 KiB after a search; (?i)\pL\pN: 1,433
// instructions, 19 KiB; \w{1000}: 3,007 instructions, 25 KiB) so as to stay
// above them. A match cache that searches grow further (7.5 KiB for
// (a|b)*a(a|b){12} after one search) is bounded by the pattern's memory
// budget and not counted.
constexpr size_t kPatternBaseBytes = 2048;
constexpr size_t kPatternBytesPerInstruction = 16;

// Instructions all patterns of one document may compile to. Everyday
// patterns ("^create_", "(?i)delete|drop") take tens of instructions each.
constexpr int64_t kDocumentProgramBudget = 20000;

// Null when `pattern` is empty or does not compile; `too_large` tells
// whether it failed only for the memory budget.
std::unique_ptr<const re2::RE2> CompilePattern(std::string_view pattern,
                                               bool* too_large) {
  *too_large = false;
  if (pattern.empty()) return nullptr;
  re2::RE2::Options opts;
  opts.set_log_errors(false);  // a broken pattern is ignored without a log
  opts.set_max_mem(kPatternMaxMem);
  auto re = std::make_unique<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    *too_large = re->error_code() == re2::RE2::ErrorPatternTooLarge;
    return nullptr;
  }
  return re;
}

std::unique_ptr<const re2::RE2> CompileFold(std::string_view literal) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_literal(true);
  opts.set_case_sensitive(false);  // RE2 folds with Unicode simple folding
  auto re = std::make_unique<const re2::RE2>(literal, opts);
  if (!re->ok()) return nullptr;
  return re;
}

std::string_view FirstNonEmpty(const std::string& primary,
                               const std::string& alternate) {
  return primary.empty() ? alternate : primary;
}

bool DestinationMatches(const CompiledHeaderRule& c,
                        std::string_view destination) {
  if (c.destination.empty()) return true;
  if (IsASCII(c.destination) && IsASCII(destination)) {
    return absl::EqualsIgnoreCase(c.destination, AbslView(destination));
  }
  const re2::RE2* fold = c.destination_fold();
  if (fold == nullptr) return c.destination == destination;
  return re2::RE2::FullMatch(destination, *fold);
}

// Calls `visit` with the effective settings of each rule for `target` (a
// lower-cased header name) that applies to `destination`, in order, until it
// returns true.
template <typename Visit>
bool AnyApplicable(std::span<const ExpectedHeaderRule> rules,
                   std::string_view destination, std::string_view header_name,
                   Visit visit) {
  const std::string target = LowerCase(header_name);
  for (const ExpectedHeaderRule& rule : rules) {
    std::optional<CompiledHeaderRule> derived;
    if (rule.compiled == nullptr) derived.emplace(rule);
    const CompiledHeaderRule& c = rule.compiled ? *rule.compiled : *derived;
    if (c.name != target || !DestinationMatches(c, destination)) continue;
    if (visit(c)) return true;
  }
  return false;
}

bool PathApplies(const ExpectedPathRule& rule, std::string_view path) {
  std::string_view rule_path = FirstNonEmpty(rule.path, rule.path_alt);
  return rule_path.empty() || rule_path == path;
}

const json::Shape<ExpectedHeadersEnvelope>& DocumentShape() {
  // Primary members come first so that a key differing only in case from
  // both ("NAME") selects the primary.
  static const json::Shape<ExpectedHeaderRule> kHeader{
      json::String("name", &ExpectedHeaderRule::name),
      json::String("Name", &ExpectedHeaderRule::name_alt),
      json::String("destinationName", &ExpectedHeaderRule::destination_name),
      json::String("DestinationName",
                   &ExpectedHeaderRule::destination_name_alt),
      json::String("exact", &ExpectedHeaderRule::exact),
      json::String("Exact", &ExpectedHeaderRule::exact_alt),
      json::String("regex", &ExpectedHeaderRule::regex),
      json::String("Regex", &ExpectedHeaderRule::regex_alt),
      json::Bool("present", &ExpectedHeaderRule::present),
      json::Bool("Present", &ExpectedHeaderRule::present_alt),
  };
  static const json::Shape<ExpectedPathRule> kPath{
      json::String("path", &ExpectedPathRule::path),
      json::String("Path", &ExpectedPathRule::path_alt),
      json::ObjectArray("headers", &ExpectedPathRule::headers, kHeader),
  };
  static const json::Shape<ExpectedHeadersEnvelope> kDocument{
      json::ObjectArray("paths", &ExpectedHeadersEnvelope::paths, kPath),
  };
  return kDocument;
}

}  // namespace

CompiledHeaderRule::CompiledHeaderRule(const ExpectedHeaderRule& rule,
                                       std::shared_ptr<PatternBudget> budget)
    : name(RuleName(rule)),
      destination(RuleDestination(rule)),
      exact(FirstNonEmpty(rule.exact, rule.exact_alt)),
      regex(FirstNonEmpty(rule.regex, rule.regex_alt)),
      present(rule.present.value_or(false) || rule.present_alt.value_or(false)),
      budget_(std::move(budget)) {}

const re2::RE2* CompiledHeaderRule::pattern() const {
  std::call_once(pattern_once_, [this] {
    if (regex.empty()) return;
    // A spent budget saves the compile as well as the search.
    if (budget_ && budget_->remaining.load() <= 0) {
      over_budget_ = true;
      return;
    }
    pattern_ = CompilePattern(regex, &over_budget_);
    if (pattern_ && budget_) {
      int64_t size = pattern_->ProgramSize();
      if (budget_->remaining.fetch_sub(size) < size) {
        pattern_.reset();
        over_budget_ = true;
      }
    }
  });
  return pattern_.get();
}

bool CompiledHeaderRule::Precompile() const {
  pattern();
  return over_budget_;
}

size_t CompiledHeaderRule::footprint() const {
  size_t bytes = sizeof(*this) + name.capacity() + destination.capacity() +
                 exact.capacity() + regex.capacity();
  // Compiled in DecodePolicy, so the program size is known here; a pattern
  // lost to the budget holds nothing.
  if (const re2::RE2* re = pattern()) {
    bytes += kPatternBaseBytes + kPatternBytesPerInstruction *
                                     static_cast<size_t>(re->ProgramSize());
  }
  // The case-folding matcher of a non-ASCII destination, compiled at first
  // use: a literal of a few instructions.
  if (!destination.empty() && !IsASCII(destination)) bytes += kPatternBaseBytes;
  return bytes;
}

const re2::RE2* CompiledHeaderRule::destination_fold() const {
  std::call_once(fold_once_, [this] { fold_ = CompileFold(destination); });
  return fold_.get();
}

std::string RuleName(const ExpectedHeaderRule& rule) {
  std::string_view name = base::utf8::TrimSpace(rule.name);
  if (name.empty()) name = base::utf8::TrimSpace(rule.name_alt);
  return LowerCase(name);
}

std::string RuleDestination(const ExpectedHeaderRule& rule) {
  std::string_view dest = base::utf8::TrimSpace(rule.destination_name);
  if (dest.empty()) dest = base::utf8::TrimSpace(rule.destination_name_alt);
  return std::string(dest);
}

bool DestMatches(std::string_view rule_destination,
                 std::string_view destination) {
  CompiledHeaderRule c{ExpectedHeaderRule{}};
  c.destination = rule_destination;
  return DestinationMatches(c, destination);
}

bool MatchesAnyRule(std::span<const ExpectedHeaderRule> rules,
                    std::string_view destination, std::string_view header_name,
                    std::string_view value) {
  return AnyApplicable(
      rules, destination, header_name, [&](const CompiledHeaderRule& c) {
        if (!c.exact.empty() && c.exact == value) return true;
        const re2::RE2* pattern = c.pattern();
        return pattern != nullptr && re2::RE2::PartialMatch(value, *pattern);
      });
}

bool HasPresentTrue(std::span<const ExpectedHeaderRule> rules,
                    std::string_view destination,
                    std::string_view header_name) {
  return AnyApplicable(rules, destination, header_name,
                       [](const CompiledHeaderRule& c) { return c.present; });
}

bool ShouldInsertHITL(const ExpectedHeadersEnvelope* doc, const Config& cfg,
                      std::string_view path, std::string_view destination,
                      std::string_view method, std::string_view tool) {
  if (doc == nullptr) return false;
  for (const ExpectedPathRule& rule : doc->paths) {
    if (!PathApplies(rule, path)) continue;
    if (MatchesAnyRule(rule.headers, destination, cfg.method_header, method) &&
        MatchesAnyRule(rule.headers, destination, cfg.tool_header, tool) &&
        HasPresentTrue(rule.headers, destination, cfg.hitl_header)) {
      return true;
    }
  }
  return false;
}

bool ShouldRestoreClientHITL(const ExpectedHeadersEnvelope* doc,
                             const Config& cfg, std::string_view path,
                             std::string_view destination,
                             std::string_view tool) {
  if (doc == nullptr || tool.empty()) return false;
  for (const ExpectedPathRule& rule : doc->paths) {
    if (!PathApplies(rule, path)) continue;
    if (HasPresentTrue(rule.headers, destination, cfg.hitl_header) &&
        MatchesAnyRule(rule.headers, destination, cfg.tool_header, tool)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const ExpectedHeadersEnvelope> DecodeExpectedHeaders(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  Result<std::shared_ptr<const ExpectedHeadersEnvelope>> doc =
      DecodePolicy(value, cfg, logger);
  if (!doc.ok()) {
    LogExpectedHeadersError(cfg, logger, doc.error());
    return nullptr;
  }
  return *doc;
}

void LogExpectedHeadersError(const Config& cfg, const log::Logger& logger,
                             const Error& err) {
  logger.Warn("cannot parse expected-headers metadata",
              {{"key", cfg.expected_headers_metadata}, {"error", err}});
}

size_t PolicyFootprint(const ExpectedHeadersEnvelope& doc) {
  size_t bytes = sizeof(doc) + doc.paths.capacity() * sizeof(ExpectedPathRule);
  for (const ExpectedPathRule& path : doc.paths) {
    bytes += path.path.capacity() + path.path_alt.capacity() +
             path.headers.capacity() * sizeof(ExpectedHeaderRule);
    for (const ExpectedHeaderRule& rule : path.headers) {
      bytes += rule.name.capacity() + rule.name_alt.capacity() +
               rule.destination_name.capacity() +
               rule.destination_name_alt.capacity() + rule.exact.capacity() +
               rule.exact_alt.capacity() + rule.regex.capacity() +
               rule.regex_alt.capacity();
      if (rule.compiled) bytes += rule.compiled->footprint();
    }
  }
  return bytes;
}

Result<std::shared_ptr<const ExpectedHeadersEnvelope>> DecodePolicy(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  if (base::utf8::TrimSpace(value).empty())
    return std::shared_ptr<const ExpectedHeadersEnvelope>();
  auto doc = std::make_shared<ExpectedHeadersEnvelope>();
  if (Error err = json::Decode(value, DocumentShape(), *doc)) return err;
  // Patterns are compiled here, in document order, so that the budget goes
  // to the first rules of the document whichever requests come, and so that
  // an operator learns at once when a policy has outgrown it.
  auto budget = std::make_shared<PatternBudget>();
  budget->remaining.store(kDocumentProgramBudget);
  const ExpectedPathRule* lost_path = nullptr;
  const ExpectedHeaderRule* lost_rule = nullptr;
  int64_t lost = 0;
  for (ExpectedPathRule& path : doc->paths) {
    for (ExpectedHeaderRule& rule : path.headers) {
      rule.compiled = std::make_shared<const CompiledHeaderRule>(rule, budget);
      if (rule.compiled->Precompile()) {
        if (lost++ == 0) {
          lost_path = &path;
          lost_rule = &rule;
        }
      }
    }
  }
  if (lost > 0) {
    logger.Warn(
        "expected-headers patterns over the matching budget never match",
        {{"key", cfg.expected_headers_metadata},
         {"path",
          std::string(FirstNonEmpty(lost_path->path, lost_path->path_alt))},
         {"header", lost_rule->compiled->name},
         {"patterns", lost},
         {"pattern_max_bytes", kPatternMaxMem},
         {"document_max_instructions", kDocumentProgramBudget}});
  }
  return std::shared_ptr<const ExpectedHeadersEnvelope>(std::move(doc));
}

}  // namespace tarsel::mcp
