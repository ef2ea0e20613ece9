#include "core/grpc/stream_reader.h"

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

#include <cstring>

namespace tarsel::grpc_server {

bool StreamReader::Read(grpc_call* call, google::protobuf::Message* into,
                        void* tag) {
  into_ = into;
  call_ = call;
  tag_ = tag;
  buffer_ = nullptr;
  size_ = 0;
  grpc_op op;
  std::memset(&op, 0, sizeof op);
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &buffer_;
  return grpc_call_start_batch(call, &op, 1, this, nullptr) == GRPC_CALL_OK;
}

bool StreamReader::FinalizeResult(void** tag, bool* status) {
  event_ = Complete(*status);
  *tag = tag_;
  *status = true;
  return true;
}

StreamReader::Event StreamReader::Complete(bool ok) {
  grpc_byte_buffer* buf = buffer_;
  buffer_ = nullptr;
  if (!ok) {
    if (buf) grpc_byte_buffer_destroy(buf);
    return Event::kFailed;
  }
  if (buf == nullptr) {
    // The transport reports a reset as an end without a message too; the
    // call knows whether it failed before the end was read, unless the end
    // and the reset came in together.
    return grpc_call_failed_before_recv_message(call_) ? Event::kFailed
                                                       : Event::kEndOfStream;
  }
  size_ = grpc_byte_buffer_length(buf);
  if (size_ > max_bytes_) {
    grpc_byte_buffer_destroy(buf);
    return Event::kTooLarge;
  }
  bool parsed = false;
  grpc_byte_buffer_reader reader;
  if (buf->type == GRPC_BB_RAW &&
      buf->data.raw.compression == GRPC_COMPRESS_NONE &&
      buf->data.raw.slice_buffer.count == 1) {
    // Most messages arrive in one piece: parse it where it lies.
    const grpc_slice& slice = buf->data.raw.slice_buffer.slices[0];
    parsed = into_->ParseFromArray(GRPC_SLICE_START_PTR(slice),
                                   static_cast<int>(GRPC_SLICE_LENGTH(slice)));
  } else if (grpc_byte_buffer_reader_init(&reader, buf)) {
    grpc_slice slice = grpc_byte_buffer_reader_readall(&reader);
    parsed = into_->ParseFromArray(GRPC_SLICE_START_PTR(slice),
                                   static_cast<int>(GRPC_SLICE_LENGTH(slice)));
    grpc_slice_unref(slice);
    grpc_byte_buffer_reader_destroy(&reader);
  }
  grpc_byte_buffer_destroy(buf);
  return parsed ? Event::kMessage : Event::kBadMessage;
}

}  // namespace tarsel::grpc_server
