// The expected-headers policy a stream may carry in its gRPC metadata, and
// the one decision taken from it: whether an MCP request gets the
// human-in-the-loop (HITL) approval header. For each request path the
// document lists the headers expected there, e.g.
//   {"paths": [{"path": "/mcp", "headers": [
//     {"name": "x-mcp-method", "exact": "tools/call"},
//     {"name": "x-mcp-tool", "regex": "^create_"},
//     {"name": "x-mcp-hitl", "present": true}]}]}
// Each setting has a primary JSON key and a capitalised alternate, read when
// the primary is empty (blank, for names).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"
#include "policy/config.h"

namespace tarsel::mcp {

struct CompiledHeaderRule;

struct ExpectedHeaderRule {
  std::string name;                  // "name": the expected header
  std::string name_alt;              // "Name"
  std::string destination_name;      // "destinationName": limits the rule to
                                     // one destination server
  std::string destination_name_alt;  // "DestinationName"
  std::string exact;                 // "exact": the value must equal it
  std::string exact_alt;             // "Exact"
  std::string regex;            // "regex": RE2 pattern searched in the value
  std::string regex_alt;        // "Regex"
  std::optional<bool> present;  // "present": the header is expected
  std::optional<bool> present_alt;  // "Present", read alongside "present"

  // The effective settings, derived when the document is decoded; its
  // pattern is compiled at first use and then kept with the document. Null
  // on a rule built by hand, which is then derived at each evaluation.
  std::shared_ptr<const CompiledHeaderRule> compiled;
};

struct ExpectedPathRule {
  std::string path;      // "path": compared byte for byte; empty: every path
  std::string path_alt;  // "Path", used when "path" is empty
  std::vector<ExpectedHeaderRule> headers;  // "headers", in document order
};

struct ExpectedHeadersEnvelope {
  std::vector<ExpectedPathRule> paths;  // "paths", in document order
};

// The policy carried by the first metadata value under
// cfg.expected_headers_metadata. Null when `value` is blank (silently) or is
// not a valid document (logged at warn level with "key" and "error"); a
// document is rejected as a whole, never used in part.
std::shared_ptr<const ExpectedHeadersEnvelope> DecodeExpectedHeaders(
    std::string_view value, const Config& cfg, const log::Logger& logger);

// DecodeExpectedHeaders without the warning for a document that does not
// decode: null for a blank value, the decoder's error for a bad document.
// Patterns are compiled here; when some are lost to the matching budget
// (256 KiB of memory per pattern, 20,000 program instructions for all
// patterns of the document) one warning names the first such rule.
Result<std::shared_ptr<const ExpectedHeadersEnvelope>> DecodePolicy(
    std::string_view value, const Config& cfg, const log::Logger& logger);

// An estimate of the memory a decoded document holds, in bytes: its records
// and texts, and for each compiled pattern the RE2 object with its parsed
// form and program (measured at about 1 KiB plus 8 to 13 bytes per program
// instruction, and up to 6 KiB more for small programs once searches have
// filled their match caches; a match cache never grows past the pattern's
// 256 KiB budget). A cache of documents counts this, not the text, which
// may be a small part of it.
size_t PolicyFootprint(const ExpectedHeadersEnvelope& doc);

// The warning for a document that does not decode.
void LogExpectedHeadersError(const Config& cfg, const log::Logger& logger,
                             const Error& err);

// Whether the HITL header is to be stamped: one path rule for `path` expects
// the method header with a value `method` matches, the tool header with a
// value `tool` matches, and the HITL header to be present. False without a
// document.
bool ShouldInsertHITL(const ExpectedHeadersEnvelope* doc, const Config& cfg,
                      std::string_view path, std::string_view destination,
                      std::string_view method, std::string_view tool);

// Whether a HITL header the client sent (and which was stripped) is to be
// stamped back: one path rule for `path` expects the HITL header present and
// the tool header with a value `tool` matches. False without a document or
// with an empty tool.
bool ShouldRestoreClientHITL(const ExpectedHeadersEnvelope* doc,
                             const Config& cfg, std::string_view path,
                             std::string_view destination,
                             std::string_view tool);

// Whether a rule for `header_name` (compared lower-cased) that applies to
// `destination` matches `value` by its exact text or by its pattern.
bool MatchesAnyRule(std::span<const ExpectedHeaderRule> rules,
                    std::string_view destination, std::string_view header_name,
                    std::string_view value);

// Whether a rule for `header_name` that applies to `destination` expects the
// header to be present.
bool HasPresentTrue(std::span<const ExpectedHeaderRule> rules,
                    std::string_view destination, std::string_view header_name);

// The rule's header name: `name` trimmed and lower-cased, else `name_alt` so.
std::string RuleName(const ExpectedHeaderRule& rule);

// The rule's destination: `destination_name` trimmed, else
// `destination_name_alt` trimmed; case is kept.
std::string RuleDestination(const ExpectedHeaderRule& rule);

// True when `rule_destination` is empty or equals `destination` under
// Unicode simple case folding (GitHub matches github, the Kelvin sign k).
bool DestMatches(std::string_view rule_destination,
                 std::string_view destination);

}  // namespace tarsel::mcp
