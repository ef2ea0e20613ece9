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

// A header rule's effective settings; see expectedHeaderRule::compiled.
// The matchers are compiled on first use, once, so that a stream pays only
// for the patterns its requests reach.
// What the patterns of one document may compile to, in RE2 program
// instructions, all together. Matching costs up to program size times value
// length, so a document of hundreds of large programs could hold a stream
// for seconds; patterns past the budget count as not compiling.
struct patternBudget {
  std::atomic<int64_t> remaining;
};

struct compiledHeaderRule {
  compiledHeaderRule(const expectedHeaderRule& rule,
                     std::shared_ptr<patternBudget> budget = nullptr);

  // Null when the rule has no pattern or it does not compile.
  const re2::RE2* pattern() const;
  // Compiles the pattern now, within the budget; true when a pattern was
  // lost to the budget (too large on its own, or past what is left).
  bool precompile() const;
  // Case-insensitive literal matcher of `destination` (not empty); null if
  // it does not compile, and then bytes must be equal.
  const re2::RE2* destinationFold() const;
  // What this rule's compiled form holds; see policyFootprint.
  size_t footprint() const;

  std::string name;
  std::string destination;
  std::string exact;
  std::string regex;
  bool present = false;

 private:
  std::shared_ptr<patternBudget> budget_;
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

// What policyFootprint counts for one compiled pattern: a base for the RE2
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

bool DestinationMatches(const compiledHeaderRule& c,
                        std::string_view destination) {
  if (c.destination.empty()) return true;
  if (IsASCII(c.destination) && IsASCII(destination)) {
    return absl::EqualsIgnoreCase(c.destination, AbslView(destination));
  }
  const re2::RE2* fold = c.destinationFold();
  if (fold == nullptr) return c.destination == destination;
  return re2::RE2::FullMatch(destination, *fold);
}

// Calls `visit` with the effective settings of each rule for `target` (a
// lower-cased header name) that applies to `destination`, in order, until it
// returns true.
template <typename Visit>
bool AnyApplicable(std::span<const expectedHeaderRule> rules,
                   std::string_view destination, std::string_view header_name,
                   Visit visit) {
  const std::string target = LowerCase(header_name);
  for (const expectedHeaderRule& rule : rules) {
    std::optional<compiledHeaderRule> derived;
    if (rule.compiled == nullptr) derived.emplace(rule);
    const compiledHeaderRule& c = rule.compiled ? *rule.compiled : *derived;
    if (c.name != target || !DestinationMatches(c, destination)) continue;
    if (visit(c)) return true;
  }
  return false;
}

bool PathApplies(const expectedPathRule& rule, std::string_view path) {
  std::string_view rule_path = FirstNonEmpty(rule.Path, rule.PathAlt);
  return rule_path.empty() || rule_path == path;
}

const json::Shape<expectedHeadersEnvelope>& DocumentShape() {
  // Primary members come first so that a key differing only in case from
  // both ("NAME") selects the primary.
  static const json::Shape<expectedHeaderRule> kHeader{
      json::String("name", &expectedHeaderRule::Name),
      json::String("Name", &expectedHeaderRule::NameAlt),
      json::String("destinationName", &expectedHeaderRule::DestinationName),
      json::String("DestinationName", &expectedHeaderRule::DestinationNameAlt),
      json::String("exact", &expectedHeaderRule::Exact),
      json::String("Exact", &expectedHeaderRule::ExactAlt),
      json::String("regex", &expectedHeaderRule::Regex),
      json::String("Regex", &expectedHeaderRule::RegexAlt),
      json::Bool("present", &expectedHeaderRule::Present),
      json::Bool("Present", &expectedHeaderRule::PresentAlt),
  };
  static const json::Shape<expectedPathRule> kPath{
      json::String("path", &expectedPathRule::Path),
      json::String("Path", &expectedPathRule::PathAlt),
      json::ObjectArray("headers", &expectedPathRule::Headers, kHeader),
  };
  static const json::Shape<expectedHeadersEnvelope> kDocument{
      json::ObjectArray("paths", &expectedHeadersEnvelope::Paths, kPath),
  };
  return kDocument;
}

}  // namespace

compiledHeaderRule::compiledHeaderRule(const expectedHeaderRule& rule,
                                       std::shared_ptr<patternBudget> budget)
    : name(ruleName(rule)),
      destination(ruleDestination(rule)),
      exact(FirstNonEmpty(rule.Exact, rule.ExactAlt)),
      regex(FirstNonEmpty(rule.Regex, rule.RegexAlt)),
      present(rule.Present.value_or(false) || rule.PresentAlt.value_or(false)),
      budget_(std::move(budget)) {}

const re2::RE2* compiledHeaderRule::pattern() const {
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

bool compiledHeaderRule::precompile() const {
  pattern();
  return over_budget_;
}

size_t compiledHeaderRule::footprint() const {
  size_t bytes = sizeof(*this) + name.capacity() + destination.capacity() +
                 exact.capacity() + regex.capacity();
  // Compiled in decodePolicy, so the program size is known here; a pattern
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

const re2::RE2* compiledHeaderRule::destinationFold() const {
  std::call_once(fold_once_, [this] { fold_ = CompileFold(destination); });
  return fold_.get();
}

std::string ruleName(const expectedHeaderRule& rule) {
  std::string_view name = base::utf8::TrimSpace(rule.Name);
  if (name.empty()) name = base::utf8::TrimSpace(rule.NameAlt);
  return LowerCase(name);
}

std::string ruleDestination(const expectedHeaderRule& rule) {
  std::string_view dest = base::utf8::TrimSpace(rule.DestinationName);
  if (dest.empty()) dest = base::utf8::TrimSpace(rule.DestinationNameAlt);
  return std::string(dest);
}

bool destMatches(std::string_view rule_destination,
                 std::string_view destination) {
  compiledHeaderRule c{expectedHeaderRule{}};
  c.destination = rule_destination;
  return DestinationMatches(c, destination);
}

bool matchesAnyRule(std::span<const expectedHeaderRule> rules,
                    std::string_view destination, std::string_view header_name,
                    std::string_view value) {
  return AnyApplicable(
      rules, destination, header_name, [&](const compiledHeaderRule& c) {
        if (!c.exact.empty() && c.exact == value) return true;
        const re2::RE2* pattern = c.pattern();
        return pattern != nullptr && re2::RE2::PartialMatch(value, *pattern);
      });
}

bool hasPresentTrue(std::span<const expectedHeaderRule> rules,
                    std::string_view destination,
                    std::string_view header_name) {
  return AnyApplicable(rules, destination, header_name,
                       [](const compiledHeaderRule& c) { return c.present; });
}

bool shouldInsertHITL(const expectedHeadersEnvelope* doc, const Config& cfg,
                      std::string_view path, std::string_view destination,
                      std::string_view method, std::string_view tool) {
  if (doc == nullptr) return false;
  for (const expectedPathRule& rule : doc->Paths) {
    if (!PathApplies(rule, path)) continue;
    if (matchesAnyRule(rule.Headers, destination, cfg.MethodHeader, method) &&
        matchesAnyRule(rule.Headers, destination, cfg.ToolHeader, tool) &&
        hasPresentTrue(rule.Headers, destination, cfg.HITLHeader)) {
      return true;
    }
  }
  return false;
}

bool shouldRestoreClientHITL(const expectedHeadersEnvelope* doc,
                             const Config& cfg, std::string_view path,
                             std::string_view destination,
                             std::string_view tool) {
  if (doc == nullptr || tool.empty()) return false;
  for (const expectedPathRule& rule : doc->Paths) {
    if (!PathApplies(rule, path)) continue;
    if (hasPresentTrue(rule.Headers, destination, cfg.HITLHeader) &&
        matchesAnyRule(rule.Headers, destination, cfg.ToolHeader, tool)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const expectedHeadersEnvelope> decodeExpectedHeaders(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  Result<std::shared_ptr<const expectedHeadersEnvelope>> doc =
      decodePolicy(value, cfg, logger);
  if (!doc.ok()) {
    logExpectedHeadersError(cfg, logger, doc.error());
    return nullptr;
  }
  return *doc;
}

void logExpectedHeadersError(const Config& cfg, const log::Logger& logger,
                             const Error& err) {
  logger.Warn("cannot parse expected-headers metadata",
              {{"key", cfg.ExpectedHeadersMetadata}, {"error", err}});
}

size_t policyFootprint(const expectedHeadersEnvelope& doc) {
  size_t bytes = sizeof(doc) + doc.Paths.capacity() * sizeof(expectedPathRule);
  for (const expectedPathRule& path : doc.Paths) {
    bytes += path.Path.capacity() + path.PathAlt.capacity() +
             path.Headers.capacity() * sizeof(expectedHeaderRule);
    for (const expectedHeaderRule& rule : path.Headers) {
      bytes += rule.Name.capacity() + rule.NameAlt.capacity() +
               rule.DestinationName.capacity() +
               rule.DestinationNameAlt.capacity() + rule.Exact.capacity() +
               rule.ExactAlt.capacity() + rule.Regex.capacity() +
               rule.RegexAlt.capacity();
      if (rule.compiled) bytes += rule.compiled->footprint();
    }
  }
  return bytes;
}

Result<std::shared_ptr<const expectedHeadersEnvelope>> decodePolicy(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  if (base::utf8::TrimSpace(value).empty())
    return std::shared_ptr<const expectedHeadersEnvelope>();
  auto doc = std::make_shared<expectedHeadersEnvelope>();
  if (Error err = json::Decode(value, DocumentShape(), *doc)) return err;
  // Patterns are compiled here, in document order, so that the budget goes
  // to the first rules of the document whichever requests come, and so that
  // an operator learns at once when a policy has outgrown it.
  auto budget = std::make_shared<patternBudget>();
  budget->remaining.store(kDocumentProgramBudget);
  const expectedPathRule* lost_path = nullptr;
  const expectedHeaderRule* lost_rule = nullptr;
  int64_t lost = 0;
  for (expectedPathRule& path : doc->Paths) {
    for (expectedHeaderRule& rule : path.Headers) {
      rule.compiled = std::make_shared<const compiledHeaderRule>(rule, budget);
      if (rule.compiled->precompile()) {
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
        {{"key", cfg.ExpectedHeadersMetadata},
         {"path",
          std::string(FirstNonEmpty(lost_path->Path, lost_path->PathAlt))},
         {"header", lost_rule->compiled->name},
         {"patterns", lost},
         {"pattern_max_bytes", kPatternMaxMem},
         {"document_max_instructions", kDocumentProgramBudget}});
  }
  return std::shared_ptr<const expectedHeadersEnvelope>(std::move(doc));
}

}  // namespace tarsel::mcp
