// Captures what reaches the process-wide error handler, which a test binary
// can install only once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "telemetry/error_handler.h"

namespace telemetry::testing {

class ErrorCapture {
 public:
  static ErrorCapture& Get() {
    static ErrorCapture* capture = [] {
      auto* c = new ErrorCapture;
      telemetry::SetErrorHandlerOnce([c](const absl::Status& st) {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->errors_.push_back(st.ToString());
      });
      return c;
    }();
    return *capture;
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(errors_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

}  // namespace telemetry::testing
