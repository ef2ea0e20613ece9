// Reads the messages of a callback-API server stream from the core call
// itself. The C++ reactor reports the end of a stream and a reset alike
// (OnReadDone(false)), but a stream that a peer half-closes and then resets
// at once has ended normally, while a reset alone is a cancellation; the core
// call can tell the two apart.
#pragma once

#include <google/protobuf/message.h>
#include <grpc/grpc.h>

namespace tarsel::extproc {

class StreamReader {
 public:
  enum class Event {
    kMessage,      // a message was read into the target
    kEndOfStream,  // the peer half-closed
    kFailed,       // the stream was reset or failed
    kBadMessage,   // a message arrived but could not be parsed
    kTooLarge,     // a message above the size limit arrived (not parsed)
  };

  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Called once per Read, on a gRPC thread; `size` is the message's size
    // in bytes (0 without a message).
    virtual void OnRead(Event event, size_t size) = 0;
  };

  StreamReader(Receiver* receiver, size_t max_message_bytes);

  // Starts one read into `into`. At most one read may be outstanding, and the
  // stream must not be finished while one is.
  void Read(grpc_call* call, google::protobuf::Message* into);

 private:
  struct Tag : grpc_completion_queue_functor {
    StreamReader* self;
  };
  static void Done(grpc_completion_queue_functor* f, int ok);

  Receiver* receiver_;
  size_t max_bytes_;
  Tag tag_;
  grpc_byte_buffer* buffer_ = nullptr;
  grpc_call* call_ = nullptr;
  google::protobuf::Message* into_ = nullptr;
};

}  // namespace tarsel::extproc
