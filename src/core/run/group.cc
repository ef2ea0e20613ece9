/*
 * Starts one thread per member and joins them before reading the result.
 */
#include "core/run/group.h"

namespace tarsel::run {

void Group::Go(std::function<Error()> member) {
  threads_.emplace_back([this, member = std::move(member)] {
    Error err = member();
    if (!err) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before Cancel, so errors this cancellation provokes cannot replace the cause.
      if (first_.ok()) first_ = err;
    }
    ctx_.Cancel();
  });
}

Error Group::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace tarsel::run
