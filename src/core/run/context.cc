/*
 * Copies of a Context share one State; its mutex guards the callbacks and the done flag, which is
 * never reset.
 */
#include "core/run/context.h"

namespace tarsel::run {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  Context child(std::make_shared<State>());
  // Held weakly, so the parent does not keep a dropped child's state alive.
  std::weak_ptr<State> weak = child.state_;
  OnDone([weak] {
    if (auto s = weak.lock()) Context(s).Cancel();
  });
  return child;
}

void Context::Cancel() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // Run unlocked: a callback may use this context, and mu is not recursive.
  for (auto& fn : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Checked under the lock Cancel takes, so fn is either queued in time or run below.
    if (!state_->done) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace tarsel::run
