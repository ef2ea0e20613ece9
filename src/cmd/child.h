// Supervision of one child program that shares the gateway's lifetime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/run/context.h"

namespace tarsel::cmd {

struct ChildRunner {
  // Program to run: looked up in PATH when it holds no slash.
  std::string bin;
  // Arguments; absent when --child-args was empty (logged as null).
  std::optional<std::vector<std::string>> args;
  // The process logger with "component" = "child".
  log::Logger logger;

  // Runs the child until it ends or `ctx` ends (then SIGTERM, 5 s grace,
  // SIGKILL). Returns an error when the child cannot start or exits by itself
  // with a failure; none after a clean exit or a stop.
  Error Start(const run::Context& ctx) const;
};

// Splits --child-args at runs of white space; absent for the empty text.
std::optional<std::vector<std::string>> SplitChildArgs(std::string_view text);

}  // namespace tarsel::cmd
