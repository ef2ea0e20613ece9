// Cancellation shared between tasks: a Context ends once, and every waiter
// wakes up. Children end with their parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarsel::run {

class Context {
 public:
  // A fresh context that ends only when Cancel is called.
  static Context Background();

  // A context that ends when this one ends or when its own Cancel is called.
  Context Child() const;

  // Ends the context (idempotent).
  void Cancel() const;

  bool Done() const;

  // Blocks until the context ends.
  void Wait() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs `fn` once when the context ends (at once when it already has).
  void OnDone(std::function<void()> fn) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::function<void()>> callbacks;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarsel::run
