// Reads the messages of a completion-queue server stream from the core call
// itself. The C++ stream reports the end of a stream and a reset alike (a
// failed Read); the core call reports most resets as failed reads. Not all:
// a reset that arrives with a half-close, as some clients send their cancel,
// reads as an end of stream, and only the server context can tell afterwards
// whether the call was cancelled.
#pragma once

#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>

#include <cstddef>

namespace tarsel::grpc_server {

class StreamReader final : public grpc::internal::CompletionQueueTag {
 public:
  enum class Event {
    kMessage,      // a message was read into the target
    kEndOfStream,  // the peer half-closed (and may have reset at once)
    kFailed,       // the stream was reset or failed
    kBadMessage,   // a message arrived but could not be parsed
    kTooLarge,     // a message above the size limit arrived (not parsed)
  };

  explicit StreamReader(size_t max_message_bytes)
      : max_bytes_(max_message_bytes) {}

  // Starts one read into `into`. Its completion comes out of the call's
  // completion queue as `tag` (always with ok true); event() and size() then
  // say what was read. False when the read could not start, which means the
  // stream has failed. At most one read may be outstanding, and the stream
  // must not be finished while one is.
  bool Read(grpc_call* call, google::protobuf::Message* into, void* tag);

  Event event() const { return event_; }
  // The message's size in bytes (0 without a message).
  size_t size() const { return size_; }

 private:
  bool FinalizeResult(void** tag, bool* status) override;
  Event Complete(bool ok);

  size_t max_bytes_;
  void* tag_ = nullptr;
  grpc_byte_buffer* buffer_ = nullptr;
  grpc_call* call_ = nullptr;
  google::protobuf::Message* into_ = nullptr;
  Event event_ = Event::kFailed;
  size_t size_ = 0;
};

}  // namespace tarsel::grpc_server
