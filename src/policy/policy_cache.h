// Decoded expected-headers policies by their text. Envoy sends the same
// policy on every stream of a route, and a policy of some hundred rules
// costs far more to decode and compile than a stream costs to serve, so each
// distinct text is decoded once and its read-only document shared by the
// streams that carry it.
//
// The cache counts what it holds, the text and the compiled document
// (PolicyFootprint), not the text alone: compiled patterns hold many times
// their text. Every document in use is one the cache holds or has just
// decoded, so policies cost memory once, not once per stream: a text over
// the text limit is refused before decoding, and a document that alone
// would hold more than the cache may is refused after it.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/log/logger.h"
#include "policy/config.h"
#include "policy/policy.h"

namespace tarsel::mcp {

class PolicyCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = 8 << 20;
  // Ordinary policies take hundreds of bytes; 1 MiB is over ten thousand
  // rules. What their compiled form would hold is bounded by kMaxBytes.
  static constexpr size_t kMaxTextBytes = 1 << 20;

  // Keeps at most `max_entries` documents holding at most `max_bytes` in
  // all, texts included. Texts over `max_text` bytes are refused undecoded.
  explicit PolicyCache(size_t max_entries = kMaxEntries,
                       size_t max_bytes = kMaxBytes,
                       size_t max_text = kMaxTextBytes);
  PolicyCache(const PolicyCache&) = delete;
  PolicyCache& operator=(const PolicyCache&) = delete;

  // The document for `value`, as DecodeExpectedHeaders returns it. A text
  // that does not decode, or is refused for its size, gives null and the
  // warning "cannot parse expected-headers metadata" on `logger`, again for
  // every stream that carries it; such texts are remembered too.
  std::shared_ptr<const ExpectedHeadersEnvelope> Get(std::string_view value,
                                                     const Config& cfg,
                                                     const log::Logger& logger);

  // Texts held now.
  size_t size() const;
  // Bytes counted for them.
  size_t bytes() const;

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const ExpectedHeadersEnvelope> doc;
    std::string error;  // why the text did not decode, when doc is null
    size_t cost;        // bytes counted for the entry
  };
  using EntryList = std::list<Entry>;

  const size_t max_entries_;
  const size_t max_bytes_;
  const size_t max_text_;
  mutable base::Mutex mu_;
  // Most recently used first.
  EntryList lru_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string_view, EntryList::iterator> index_
      ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarsel::mcp
