/*
 * Reads one protobuf message at a time from a core gRPC call and reports each outcome to the
 * receiver. Read posts a receive batch with the embedded tag; once that completes, gRPC runs Done,
 * which finds the reader through the tag, then checks the size and parses.
 */
#include "core/extproc/stream_reader.h"

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

#include <cstring>

namespace tarsel::extproc {

StreamReader::StreamReader(Receiver* receiver, size_t max_message_bytes)
    : receiver_(receiver), max_bytes_(max_message_bytes) {
  // The address of tag_ is handed to gRPC, so the reader must stay in place until a pending read
  // has completed.
  std::memset(static_cast<grpc_completion_queue_functor*>(&tag_), 0,
              sizeof(grpc_completion_queue_functor));
  tag_.functor_run = &StreamReader::Done;
  tag_.inlineable = 0;
  tag_.self = this;
}

void StreamReader::Read(grpc_call* call, google::protobuf::Message* into) {
  into_ = into;
  call_ = call;
  buffer_ = nullptr;
  grpc_op op;
  std::memset(&op, 0, sizeof op);
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &buffer_;
  if (grpc_call_start_batch(call, &op, 1, &tag_, nullptr) != GRPC_CALL_OK) {
    // A refused batch never completes, so Done will not run; the failure is reported from inside
    // Read.
    receiver_->OnRead(Event::kFailed, 0);
  }
}

void StreamReader::Done(grpc_completion_queue_functor* f, int ok) {
  StreamReader* self = static_cast<Tag*>(f)->self;
  grpc_byte_buffer* buf = self->buffer_;
  // Each path below calls OnRead last, with the buffer freed and self not used afterwards, so the
  // receiver can start the next Read from there.
  self->buffer_ = nullptr;
  if (!ok) {
    if (buf) grpc_byte_buffer_destroy(buf);
    self->receiver_->OnRead(Event::kFailed, 0);
    return;
  }
  if (buf == nullptr) {
    // The transport reports a reset as an end without a message too; the
    // call knows whether it failed before the end was read.
    self->receiver_->OnRead(grpc_call_failed_before_recv_message(self->call_)
                                ? Event::kFailed
                                : Event::kEndOfStream,
                            0);
    return;
  }
  size_t size = grpc_byte_buffer_length(buf);
  // A message of exactly max_bytes_ still passes.
  if (size > self->max_bytes_) {
    grpc_byte_buffer_destroy(buf);
    self->receiver_->OnRead(Event::kTooLarge, size);
    return;
  }
  bool parsed = false;
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, buf)) {
    grpc_slice slice = grpc_byte_buffer_reader_readall(&reader);
    parsed =
        self->into_->ParseFromArray(GRPC_SLICE_START_PTR(slice),
                                    static_cast<int>(GRPC_SLICE_LENGTH(slice)));
    grpc_slice_unref(slice);
    grpc_byte_buffer_reader_destroy(&reader);
  }
  grpc_byte_buffer_destroy(buf);
  self->receiver_->OnRead(parsed ? Event::kMessage : Event::kBadMessage, size);
}

}  // namespace tarsel::extproc
