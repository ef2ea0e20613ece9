// The closed A2A vocabularies of the two protocol versions: send methods,
// message roles and task states. A value valid for one version is not valid
// for the other, and a value is written back in its own version's spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "extproc/protocol.h"

namespace tarsel::mcp {

// What an A2A result returned.
enum class A2AKind : uint8_t { kMessage, kTask };

enum class A2ARole : uint8_t { kUser, kAgent };

// "unknown" exists in "0.2" only.
enum class A2ATaskState : uint8_t {
  kSubmitted,
  kWorking,
  kInputRequired,
  kCompleted,
  kCanceled,
  kFailed,
  kRejected,
  kAuthRequired,
  kUnknown,
};

// "message" or "task".
std::string_view A2AKindName(A2AKind kind);

// Whether `method` is a message send of `version` ("message/send",
// "message/stream"; "SendMessage", "SendStreamingMessage").
bool IsA2ASend(A2AVersion version, std::string_view method);

// The role spelled `text` in `version` ("user", "agent"; "ROLE_USER",
// "ROLE_AGENT"), or none.
std::optional<A2ARole> A2ARoleFromName(A2AVersion version,
                                       std::string_view text);
// The spelling of `role` in `version`; empty for A2AVersion::kNone.
std::string_view A2ARoleName(A2AVersion version, A2ARole role);

// The task state spelled `text` in `version` ("submitted", ...;
// "TASK_STATE_SUBMITTED", ...), or none.
std::optional<A2ATaskState> A2ATaskStateFromName(A2AVersion version,
                                                 std::string_view text);
// The spelling of `state` in `version`; empty when the version has none.
std::string_view A2ATaskStateName(A2AVersion version, A2ATaskState state);

// A failed or rejected task is a protocol error.
inline bool IsErrorTaskState(A2ATaskState state) {
  return state == A2ATaskState::kFailed || state == A2ATaskState::kRejected;
}

}  // namespace tarsel::mcp
