// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/wire_framing.h"

#include <cstring>

namespace skype_wire {

std::vector<Chunk> split_message(std::string_view text) {
  const std::size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  // L characters plus the zero byte take floor(L/20)+1 chunks.
  std::vector<Chunk> chunks(text.size() / kChunkSize + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].fill('\0');
    const std::size_t offset = i * kChunkSize;
    // For 45 characters the three chunks take 20, 20 and 5; for exactly 40 the third takes 0 and
    // its zeros alone end the message.
    const std::size_t n = std::min(kChunkSize, text.size() - offset);
    if (n > 0) std::memcpy(chunks[i].data(), text.data() + offset, n);
  }
  return chunks;
}

std::string_view chunk_text(const char *data) {
  const void *zero = std::memchr(data, '\0', kChunkSize);
  // The view points into `data`, so it is valid only as long as the caller's buffer.
  const std::size_t n = zero ? static_cast<const char *>(zero) - data : kChunkSize;
  return {data, n};
}

std::optional<std::string> MessageAssembler::feed(ChunkKind kind, const char *data) {
  const std::string_view text = chunk_text(data);
  const bool ends_message = text.size() < kChunkSize;
  if (kind == ChunkKind::Begin) {
    discarding_ = false;
    partial_.assign(text);
    head_.assign(text);
    // A limit raised for the previous message does not carry over.
    limit_ = max_length_;
    assembling_ = true;
  } else if (discarding_) {
    // The ending chunk is still swallowed here; continue chunks after it count as stray.
    discarding_ = !ends_message;
    return std::nullopt;
  } else if (assembling_) {
    partial_.append(text);
  } else {
    ++stray_chunks_;
    return std::nullopt;
  }
  // Tested before completion, so a last chunk that crosses the limit drops the message too;
  // exactly `limit_` bytes pass.
  if (partial_.size() > limit_) {
    std::string().swap(partial_);  // give the memory back now
    assembling_ = false;
    discarding_ = !ends_message;
    ++overlong_messages_;
    return std::nullopt;
  }
  if (!ends_message) return std::nullopt;
  assembling_ = false;
  std::string message;
  // The swap leaves `partial_` empty, so size() is 0 between messages.
  message.swap(partial_);
  return message;
}

}  // namespace skype_wire
