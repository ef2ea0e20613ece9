// The A2A reader of the observation record: a message send and its message,
// and the task or message of the matching result, by the route's version.
#include "base/utf8.h"
#include "core/json/decoder.h"
#include "observation/a2a_vocabulary.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

struct a2aMessage {
  std::string ID;
  std::string MessageID;
  std::string Role;
  std::string Parts;  // raw
};
struct a2aParams {
  a2aMessage Message;
};
struct a2aRequest {
  a2aParams Params;
};
const json::Shape<a2aMessage> kA2AMessage{
    json::String("id", &a2aMessage::ID),
    json::String("messageId", &a2aMessage::MessageID),
    json::String("role", &a2aMessage::Role),
    json::Raw("parts", &a2aMessage::Parts),
};
const json::Shape<a2aParams> kA2AParams{
    json::Object("message", &a2aParams::Message, kA2AMessage)};
const json::Shape<a2aRequest> kA2ARequest{
    json::Object("params", &a2aRequest::Params, kA2AParams)};

struct taskStatus {
  std::string State;
};
struct meshMetadata {
  std::string Agent;
};
struct resultMetadata {
  meshMetadata Mesh;
};
struct resultEnvelope {
  std::string ID;
  std::string MessageID;
  std::string Kind;
  std::string Role;
  std::string Parts;  // raw
  std::optional<taskStatus> Status;
  resultMetadata Metadata;
  std::string Message;  // raw
  std::string Task;     // raw
};
const json::Shape<taskStatus> kTaskStatus{
    json::String("state", &taskStatus::State)};
const json::Shape<meshMetadata> kMeshMetadata{
    json::String("agent", &meshMetadata::Agent)};
const json::Shape<resultMetadata> kResultMetadata{
    json::Object("_mesh", &resultMetadata::Mesh, kMeshMetadata)};
const json::Shape<resultEnvelope> kResultEnvelope{
    json::String("id", &resultEnvelope::ID),
    json::String("messageId", &resultEnvelope::MessageID),
    json::String("kind", &resultEnvelope::Kind),
    json::String("role", &resultEnvelope::Role),
    json::Raw("parts", &resultEnvelope::Parts),
    json::Object("status", &resultEnvelope::Status, kTaskStatus),
    json::Object("metadata", &resultEnvelope::Metadata, kResultMetadata),
    json::Raw("message", &resultEnvelope::Message),
    json::Raw("task", &resultEnvelope::Task),
};

bool StartsWithBracket(std::string_view raw) {
  std::string_view t = base::utf8::TrimSpace(raw);
  return !t.empty() && t.front() == '[';
}

std::string_view a2aMessageID(std::string_view messageId, std::string_view id) {
  return messageId.empty() ? id : messageId;
}

}  // namespace

void mcpObservation::observeA2ARequest(std::string_view body,
                                       std::string_view method) {
  result_.RequestState = ObservationState::kUnsupported;
  result_.Outcome = MCPOutcome::kUnclassified;
  if (!isA2ASend(version_, method)) return;
  a2aRequest r;
  if (json::Decode(body, kA2ARequest, r)) return;
  const a2aMessage& m = r.Params.Message;
  if (!StartsWithBracket(m.Parts)) return;
  std::optional<A2ARole> role = a2aRoleFromName(version_, m.Role);
  if (!role) return;
  result_.RequestState = ObservationState::kObserved;
  result_.Outcome = MCPOutcome::kClassified;
  if (recordSpan()) {
    ObserveA2ARequest(span_, method, version_, *role);
    ObserveA2AMessageID(span_, a2aMessageID(m.MessageID, m.ID));
  }
}

void mcpObservation::observeA2AResult(std::string_view result) {
  if (result_.RequestState != ObservationState::kObserved) return;
  resultEnvelope env;
  if (json::Decode(result, kResultEnvelope, env)) return;
  A2AKind kind;
  if (version_ == A2AVersion::k10) {
    // "1.0" says what it returned by the member that holds it.
    bool message = !env.Message.empty(), task = !env.Task.empty();
    if (message == task) return;
    resultEnvelope inner;
    if (json::Decode(message ? env.Message : env.Task, kResultEnvelope, inner))
      return;
    env = std::move(inner);
    kind = message ? A2AKind::kMessage : A2AKind::kTask;
  } else if (env.Kind == "task") {
    kind = A2AKind::kTask;
  } else if (env.Kind == "message") {
    kind = A2AKind::kMessage;
  } else {
    return;
  }
  std::optional<A2ATaskState> state;
  if (kind == A2AKind::kTask) {
    if (!env.Status) return;
    state = a2aTaskStateFromName(version_, env.Status->State);
    if (!state) return;
  } else if (!StartsWithBracket(env.Parts) ||
             !a2aRoleFromName(version_, env.Role)) {
    return;
  }
  if (recordSpan()) {
    ObserveA2AResult(span_, kind, version_, state);
    if (kind == A2AKind::kMessage) {
      ObserveA2AResultIDs(span_, a2aMessageID(env.MessageID, env.ID), "");
    } else {
      ObserveA2AResultIDs(span_, "", env.ID);
    }
    ObserveA2APeer(span_, env.Metadata.Mesh.Agent);
  }
  result_.ResponseState = ObservationState::kObserved;
  result_.ProtocolError = state && isErrorTaskState(*state);
}

}  // namespace tarsel::mcp
