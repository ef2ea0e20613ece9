/*
 * Sends errors to one process-wide handler, or to stderr while none is set or the one set is
 * empty.
 */
#include "telemetry/error_handler.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace telemetry {
namespace {

// Set once and never freed, so readers need no lock.
std::atomic<ErrorHandler*> g_handler{nullptr};

}  // namespace

bool SetErrorHandlerOnce(ErrorHandler handler) {
  auto* h = new ErrorHandler(std::move(handler));
  ErrorHandler* expected = nullptr;
  if (g_handler.compare_exchange_strong(expected, h)) return true;
  // Another handler was there first; this copy was never published, so no reader can hold it.
  delete h;
  return false;
}

void ReportError(const absl::Status& error) {
  ErrorHandler* h = g_handler.load(std::memory_order_acquire);
  if (h != nullptr && *h) {
    (*h)(error);
    return;
  }
  const std::string text = error.ToString();
  std::fprintf(stderr, "telemetry: %s\n", text.c_str());
}

}  // namespace telemetry
