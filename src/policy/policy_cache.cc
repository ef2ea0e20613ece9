#include "policy/policy_cache.h"

#include <string>
#include <utility>

namespace tarsel::mcp {

PolicyCache::PolicyCache(size_t max_entries, size_t max_bytes, size_t max_text)
    : max_entries_(max_entries), max_bytes_(max_bytes), max_text_(max_text) {}

size_t PolicyCache::size() const {
  base::MutexLock lock(&mu_);
  return lru_.size();
}

size_t PolicyCache::bytes() const {
  base::MutexLock lock(&mu_);
  return bytes_;
}

std::shared_ptr<const ExpectedHeadersEnvelope> PolicyCache::Get(
    std::string_view value, const Config& cfg, const log::Logger& logger) {
  {
    base::MutexLock lock(&mu_);
    // Streams mostly bring the text the last one brought: comparing it with
    // the most recent entry is cheaper than hashing it for the index.
    EntryList::iterator hit = lru_.end();
    if (!lru_.empty() && lru_.front().text == value) {
      hit = lru_.begin();
    } else if (auto it = index_.find(value); it != index_.end()) {
      hit = it->second;
      lru_.splice(lru_.begin(), lru_, hit);
    }
    if (hit != lru_.end()) {
      const Entry& e = *hit;
      if (e.doc == nullptr && !e.error.empty()) {
        LogExpectedHeadersError(cfg, logger, Error::New(e.error));
      }
      return e.doc;
    }
  }
  if (value.size() > max_text_) {
    // Checked before anything is decoded: decoding holds several times the
    // text, on every stream that brings it at once.
    LogExpectedHeadersError(cfg, logger,
                            Error::New("expected-headers policy of " +
                                       std::to_string(value.size()) +
                                       " bytes is over the limit of " +
                                       std::to_string(max_text_) + " bytes"));
    return nullptr;
  }
  // Decoded outside the lock: two streams that bring a new text at once may
  // both decode it, and the second result is dropped.
  Result<std::shared_ptr<const ExpectedHeadersEnvelope>> doc =
      DecodePolicy(value, cfg, logger);
  Entry fresh{std::string(value), doc.ok() ? *doc : nullptr,
              doc.ok() ? std::string() : doc.error().message(), 0};
  if (fresh.doc) {
    const size_t held = PolicyFootprint(*fresh.doc);
    if (value.size() + held > max_bytes_) {
      // Shared or not, it would hold more than all policies together may.
      fresh.doc = nullptr;
      fresh.error = "expected-headers policy would hold about " +
                    std::to_string(held) +
                    " bytes once compiled, over the limit of " +
                    std::to_string(max_bytes_) + " bytes";
    } else {
      fresh.cost = held;
    }
  }
  fresh.cost += fresh.text.size() + fresh.error.size();
  if (!fresh.error.empty())
    LogExpectedHeadersError(cfg, logger, Error::New(fresh.error));
  std::shared_ptr<const ExpectedHeadersEnvelope> result = fresh.doc;
  // What the cache cannot keep is not kept: that text is decoded again by the
  // next stream that brings it.
  if (fresh.cost > max_bytes_) return result;

  base::MutexLock lock(&mu_);
  if (index_.contains(value)) return result;
  bytes_ += fresh.cost;
  lru_.push_front(std::move(fresh));
  index_.emplace(lru_.front().text, lru_.begin());
  while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
    Entry& last = lru_.back();
    index_.erase(last.text);
    bytes_ -= last.cost;
    lru_.pop_back();
  }
  return result;
}

}  // namespace tarsel::mcp
