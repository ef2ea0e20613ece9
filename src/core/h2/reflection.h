// gRPC server reflection, v1 and v1alpha (wire-identical), on the nghttp2
// transport, with the same answers as the completion-queue service.
// Descriptors come from the generated pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/h2/server.h"

namespace tarsel::h2 {

class Reflection {
 public:
  // Lists `service_names` and the two reflection services; registers both
  // versions on `server`, which must not have started yet.
  Reflection(Server& server, std::vector<std::string> service_names);
  ~Reflection();
  Reflection(const Reflection&) = delete;
  Reflection& operator=(const Reflection&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<CallHandlerFactory>> factories_;
};

}  // namespace tarsel::h2
