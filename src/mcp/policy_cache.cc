#include "mcp/policy_cache.h"

#include <utility>

namespace tarsel::mcp {

policyCache::policyCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

size_t policyCache::size() const {
  absl::MutexLock lock(&mu_);
  return lru_.size();
}

std::shared_ptr<const expectedHeadersEnvelope> policyCache::get(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  {
    absl::MutexLock lock(&mu_);
    // Streams mostly bring the text the last one brought: comparing it with
    // the most recent entry is cheaper than hashing it for the index.
    entryList::iterator hit = lru_.end();
    if (!lru_.empty() && lru_.front().text == value) {
      hit = lru_.begin();
    } else if (auto it = index_.find(value); it != index_.end()) {
      hit = it->second;
      lru_.splice(lru_.begin(), lru_, hit);
    }
    if (hit != lru_.end()) {
      const entry& e = *hit;
      if (e.doc == nullptr && !e.error.empty()) {
        logExpectedHeadersError(cfg, logger, Error::New(e.error));
      }
      return e.doc;
    }
  }
  // Decoded outside the lock: two streams that bring a new text at once may
  // both decode it, and the second result is dropped.
  Result<std::shared_ptr<const expectedHeadersEnvelope>> doc =
      decodePolicy(value, cfg, logger);
  entry fresh{std::string(value), doc.ok() ? *doc : nullptr,
              doc.ok() ? std::string() : doc.error().message()};
  if (!doc.ok()) logExpectedHeadersError(cfg, logger, doc.error());
  std::shared_ptr<const expectedHeadersEnvelope> result = fresh.doc;
  if (value.size() > max_bytes_ / 4) return result;

  absl::MutexLock lock(&mu_);
  if (index_.contains(value)) return result;
  bytes_ += fresh.text.size();
  lru_.push_front(std::move(fresh));
  index_.emplace(lru_.front().text, lru_.begin());
  while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
    entry& last = lru_.back();
    index_.erase(last.text);
    bytes_ -= last.text.size();
    lru_.pop_back();
  }
  return result;
}

}  // namespace tarsel::mcp
