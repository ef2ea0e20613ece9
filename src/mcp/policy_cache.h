// Decoded expected-headers policies by their text. Envoy sends the same
// policy on every stream of a route, and a policy of some hundred rules
// costs far more to decode and compile than a stream costs to serve, so each
// distinct text is decoded once and its read-only document shared by the
// streams that carry it.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "mcp/config.h"
#include "mcp/policy.h"

namespace tarsel::mcp {

class policyCache {
 public:
  // Keeps at most `max_entries` texts of at most `max_bytes` in all; a text
  // over a quarter of `max_bytes` is decoded for each stream instead.
  explicit policyCache(size_t max_entries = 64, size_t max_bytes = 8 << 20);
  policyCache(const policyCache&) = delete;
  policyCache& operator=(const policyCache&) = delete;

  // The document for `value`, as decodeExpectedHeaders returns it. A text
  // that does not decode is remembered too, and its warning logged again on
  // `logger` for every stream that carries it.
  std::shared_ptr<const expectedHeadersEnvelope> get(std::string_view value,
                                                     const Config& cfg,
                                                     const log::Logger& logger);

  // Texts held now.
  size_t size() const;

 private:
  struct entry {
    std::string text;
    std::shared_ptr<const expectedHeadersEnvelope> doc;
    std::string error;  // why the text did not decode, when doc is null
  };
  using entryList = std::list<entry>;

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable absl::Mutex mu_;
  // Most recently used first.
  entryList lru_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string_view, entryList::iterator> index_
      ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarsel::mcp
