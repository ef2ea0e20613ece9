/*
 * Translates between wire spellings and enum values through constant tables, picking a row by
 * version and a column by enum value. Parsing searches one row for an exact match, and writing
 * indexes the same row, so both directions share one list. The order of the tables must therefore
 * follow the enums.
 */
#include "observation/a2a_vocabulary.h"

#include <array>
#include <cstddef>

namespace tarsel::mcp {
namespace {

// The name tables, in the order of their enums; one row per version
// (kNone, "0.2", "1.0").
constexpr std::array<std::string_view, 2> kKindNames{"message", "task"};

constexpr std::array<std::array<std::string_view, 2>, 3> kRoleNames{{
    {"", ""},
    {"user", "agent"},
    {"ROLE_USER", "ROLE_AGENT"},
}};

// Counts the states from the last enumerator, kUnknown (8 + 1 = 9), so a new state must be placed
// before it and added to both spelled rows.
constexpr size_t kTaskStates = static_cast<size_t>(A2ATaskState::kUnknown) + 1;
constexpr std::array<std::array<std::string_view, kTaskStates>, 3>
    kTaskStateNames{{
        {},
        {"submitted", "working", "input-required", "completed", "canceled",
         "failed", "rejected", "auth-required", "unknown"},
        {"TASK_STATE_SUBMITTED", "TASK_STATE_WORKING",
         "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_COMPLETED",
         "TASK_STATE_CANCELED", "TASK_STATE_FAILED", "TASK_STATE_REJECTED",
         "TASK_STATE_AUTH_REQUIRED", ""},
    }};

// Relies on kNone, k02 and k10 having the values 0, 1 and 2.
constexpr size_t Row(A2AVersion version) {
  return static_cast<size_t>(version);
}

// The value named `text` among the non-empty names of `names`, or none.
template <typename E, size_t N>
std::optional<E> FromName(const std::array<std::string_view, N>& names,
                          std::string_view text) {
  // Empty slots stand for names a version lacks. Without this check, empty text under "1.0" would
  // match the last slot and come back as kUnknown.
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view A2AKindName(A2AKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

bool IsA2ASend(A2AVersion version, std::string_view method) {
  switch (version) {
    case A2AVersion::k02:
      return method == "message/send" || method == "message/stream";
    case A2AVersion::k10:
      return method == "SendMessage" || method == "SendStreamingMessage";
    case A2AVersion::kNone:
      break;
  }
  return false;
}

std::optional<A2ARole> A2ARoleFromName(A2AVersion version,
                                       std::string_view text) {
  // For example, "agent" under k02 is found at index 1 and gives kAgent; under k10 it matches
  // nothing.
  return FromName<A2ARole>(kRoleNames[Row(version)], text);
}

std::string_view A2ARoleName(A2AVersion version, A2ARole role) {
  return kRoleNames[Row(version)][static_cast<size_t>(role)];
}

std::optional<A2ATaskState> A2ATaskStateFromName(A2AVersion version,
                                                 std::string_view text) {
  return FromName<A2ATaskState>(kTaskStateNames[Row(version)], text);
}

std::string_view A2ATaskStateName(A2AVersion version, A2ATaskState state) {
  return kTaskStateNames[Row(version)][static_cast<size_t>(state)];
}

}  // namespace tarsel::mcp
