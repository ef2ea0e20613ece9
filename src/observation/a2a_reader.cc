// The A2A reader of the observation record: a message send and its message,
// and the task or message of the matching result, by the route's version.
#include "base/utf8.h"
#include "core/json/decoder.h"
#include "observation/a2a_vocabulary.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

// The id can arrive under either of two names, so both are kept and A2AMessageID picks one later.
struct A2AMessage {
  std::string id;
  std::string message_id;
  std::string role;
  std::string parts;  // raw
};
struct A2AParams {
  A2AMessage message;
};
struct A2ARequest {
  A2AParams params;
};
const json::Shape<A2AMessage> kA2AMessage{
    json::String("id", &A2AMessage::id),
    json::String("messageId", &A2AMessage::message_id),
    json::String("role", &A2AMessage::role),
    json::Raw("parts", &A2AMessage::parts),
};
const json::Shape<A2AParams> kA2AParams{
    json::Object("message", &A2AParams::message, kA2AMessage)};
const json::Shape<A2ARequest> kA2ARequest{
    json::Object("params", &A2ARequest::params, kA2AParams)};

struct TaskStatus {
  std::string state;
};
struct MeshMetadata {
  std::string agent;
};
struct ResultMetadata {
  MeshMetadata mesh;
};
// One shape serves three layouts: the flat "0.2" result, the "1.0" wrapper with its message or
// task member, and the object inside that wrapper.
struct ResultEnvelope {
  std::string id;
  std::string message_id;
  std::string kind;
  std::string role;
  std::string parts;  // raw
  // Optional, so that a result without a status can be told from one whose state is empty.
  std::optional<TaskStatus> status;
  ResultMetadata metadata;
  std::string message;  // raw
  std::string task;     // raw
};
const json::Shape<TaskStatus> kTaskStatus{
    json::String("state", &TaskStatus::state)};
const json::Shape<MeshMetadata> kMeshMetadata{
    json::String("agent", &MeshMetadata::agent)};
const json::Shape<ResultMetadata> kResultMetadata{
    json::Object("_mesh", &ResultMetadata::mesh, kMeshMetadata)};
const json::Shape<ResultEnvelope> kResultEnvelope{
    json::String("id", &ResultEnvelope::id),
    json::String("messageId", &ResultEnvelope::message_id),
    json::String("kind", &ResultEnvelope::kind),
    json::String("role", &ResultEnvelope::role),
    json::Raw("parts", &ResultEnvelope::parts),
    json::Object("status", &ResultEnvelope::status, kTaskStatus),
    json::Object("metadata", &ResultEnvelope::metadata, kResultMetadata),
    json::Raw("message", &ResultEnvelope::message),
    json::Raw("task", &ResultEnvelope::task),
};

// Looks only at the first character after trimming: " [{}]" passes, while "{}" and empty text do
// not. The rest of the array is not examined here.
bool StartsWithBracket(std::string_view raw) {
  std::string_view t = base::utf8::TrimSpace(raw);
  return !t.empty() && t.front() == '[';
}

// A non-empty messageId wins over id; the result views one of the arguments, so their strings must
// outlive it.
std::string_view A2AMessageID(std::string_view message_id,
                              std::string_view id) {
  return message_id.empty() ? id : message_id;
}

}  // namespace

void MCPObservation::ObserveA2ARequest(std::string_view body,
                                       std::string_view method) {
  // The negative verdict is set first, so each early return below leaves the request unsupported
  // and unclassified.
  result_.request_state = ObservationState::kUnsupported;
  result_.outcome = MCPOutcome::kUnclassified;
  if (!IsA2ASend(version_, method)) return;
  A2ARequest r;
  if (json::Decode(body, kA2ARequest, r)) return;
  const A2AMessage& m = r.params.message;
  if (!StartsWithBracket(m.parts)) return;
  std::optional<A2ARole> role = A2ARoleFromName(version_, m.role);
  if (!role) return;
  result_.request_state = ObservationState::kObserved;
  result_.outcome = MCPOutcome::kClassified;
  // The verdict above is stored whether or not a span is recorded, because ObserveA2AResult
  // depends on it.
  if (RecordSpan()) {
    mcp::ObserveA2ARequest(span_, method, version_, *role);
    ObserveA2AMessageID(span_, A2AMessageID(m.message_id, m.id));
  }
}

// Classifies a result only after ObserveA2ARequest accepted the request. An early return leaves
// response_state and protocol_error as they were.
void MCPObservation::ObserveA2AResult(std::string_view result) {
  if (result_.request_state != ObservationState::kObserved) return;
  ResultEnvelope env;
  if (json::Decode(result, kResultEnvelope, env)) return;
  A2AKind kind;
  if (version_ == A2AVersion::k10) {
    // "1.0" says what it returned by the member that holds it.
    bool message = !env.message.empty(), task = !env.task.empty();
    // Equal flags mean both members are present or neither is, so the kind cannot be decided and
    // the result is dropped.
    if (message == task) return;
    // The text being decoded is owned by env, so it goes into a separate envelope that replaces
    // env only after success.
    ResultEnvelope inner;
    if (json::Decode(message ? env.message : env.task, kResultEnvelope, inner))
      return;
    env = std::move(inner);
    // The kind comes from the wrapper's member; any "kind" field in the inner object is ignored.
    kind = message ? A2AKind::kMessage : A2AKind::kTask;
  } else if (env.kind == "task") {
    kind = A2AKind::kTask;
  } else if (env.kind == "message") {
    kind = A2AKind::kMessage;
  } else {
    return;
  }
  std::optional<A2ATaskState> state;
  if (kind == A2AKind::kTask) {
    // A task needs a state spelled for its own version: "completed" is accepted under "0.2", but
    // under "1.0" it ends here without an observation.
    if (!env.status) return;
    state = A2ATaskStateFromName(version_, env.status->state);
    if (!state) return;
  } else if (!StartsWithBracket(env.parts) ||
             !A2ARoleFromName(version_, env.role)) {
    return;
  }
  if (RecordSpan()) {
    mcp::ObserveA2AResult(span_, kind, version_, state);
    if (kind == A2AKind::kMessage) {
      ObserveA2AResultIDs(span_, A2AMessageID(env.message_id, env.id), "");
    } else {
      // A task is identified by id alone, with no fallback to messageId as for messages.
      ObserveA2AResultIDs(span_, "", env.id);
    }
    ObserveA2APeer(span_, env.metadata.mesh.agent);
  }
  result_.response_state = ObservationState::kObserved;
  // For a message, state is empty and this is false; a "0.2" task in state "failed" makes it true.
  result_.protocol_error = state && IsErrorTaskState(*state);
}

}  // namespace tarsel::mcp
