// The arena a stream builds its request and response messages on, with its
// first block kept inside the stream: a message of a few dozen headers fits,
// so that most messages are parsed without a malloc, and dropping the last
// pair is one reset instead of freeing every field.
#pragma once

#include <google/protobuf/arena.h>

#include <cstddef>

namespace tarsel::mcp {

class MessageArena {
 public:
  MessageArena() : arena_(Options(block_)) {}
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;

  google::protobuf::Arena* get() { return &arena_; }
  // Frees every message built since the last reset; the inline block stays.
  void Reset() { arena_.Reset(); }

 private:
  static constexpr size_t kBlockBytes = 4096;

  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kBlockBytes;
    o.start_block_size = kBlockBytes;
    return o;
  }

  // Before the arena, which is built on it.
  alignas(std::max_align_t) char block_[kBlockBytes];
  google::protobuf::Arena arena_;
};

}  // namespace tarsel::mcp
