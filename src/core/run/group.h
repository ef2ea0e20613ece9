// A task group: members run on threads of their own; the first member to
// fail ends the group's context, and Wait returns that first error.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/run/context.h"

namespace tarsel::run {

class Group {
 public:
  // The group's context ends when `parent` ends or a member fails.
  explicit Group(const Context& parent) : ctx_(parent.Child()) {}
  ~Group() { Wait(); }

  const Context& context() const { return ctx_; }

  void Go(std::function<Error()> member);

  // Waits for every member; returns the first error.
  Error Wait();

 private:
  Context ctx_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace tarsel::run
