// SPDX-License-Identifier: GPL-2.0-or-later
// The framing of Skype API messages in X11 ClientMessage events.
//
// A message is its text followed by a terminating zero byte, cut into chunks
// of 20 bytes; the first chunk of a message is sent with the message type
// "SKYPECONTROLAPI_MESSAGE_BEGIN", every further one with
// "SKYPECONTROLAPI_MESSAGE". A chunk without a zero byte says that the message
// goes on. Both the plugin and the client simulator use this code, and
// nothing else of each other.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skype_wire {

inline constexpr std::size_t kChunkSize = 20;
inline constexpr const char *kBeginAtomName = "SKYPECONTROLAPI_MESSAGE_BEGIN";
inline constexpr const char *kContinueAtomName = "SKYPECONTROLAPI_MESSAGE";
inline constexpr const char *kInstanceAtomName = "_SKYPE_INSTANCE";
// The longest message text accepted; any X client can send to a window, so a
// message without an end must not grow without bound.
inline constexpr std::size_t kMaxMessageLength = std::size_t{1} << 20;
// The longest answer to a command that waits for it: a friend list of a
// hundred thousand names is longer than any notification. The most that the
// plugin hands its main loop as one message.
inline constexpr std::size_t kMaxReplyLength = std::size_t{16} << 20;

using Chunk = std::array<char, kChunkSize>;

// The chunks of one message, in sending order; the first is the BEGIN chunk.
// Bytes after the terminating zero in the last chunk are zero. A text with an
// embedded zero byte ends at it.
std::vector<Chunk> split_message(std::string_view text);

// The text a chunk carries: its bytes up to the first zero, at most 20.
std::string_view chunk_text(const char *data);

// Reassembles messages from chunks in arrival order.
class MessageAssembler {
 public:
  enum class ChunkKind { Begin, Continue };

  explicit MessageAssembler(std::size_t max_length = kMaxMessageLength)
      : max_length_(max_length), limit_(max_length) {}

  // Takes one chunk's 20 data bytes. Returns the message when this chunk
  // completed one. A BEGIN chunk discards any partial message; a continue
  // chunk with no message under assembly is dropped (stray_chunks() counts
  // them). A message longer than its limit (max_length, unless set_limit()
  // raised it) is dropped whole: its text is released at once and its
  // further chunks up to its end are ignored (overlong_messages() counts
  // such messages).
  std::optional<std::string> feed(ChunkKind kind, const char *data);

  // The longest text accepted for the message under assembly, until the next
  // BEGIN chunk (for instance an answer that may be longer than others).
  void set_limit(std::size_t max_length) { limit_ = max_length; }
  std::size_t limit() const { return limit_; }
  // The length of the text assembled so far.
  std::size_t size() const { return partial_.size(); }
  // The text of the BEGIN chunk of the message under assembly, or of the
  // last one (also when it was dropped for its length).
  const std::string &head() const { return head_; }

  bool assembling() const { return assembling_; }
  std::size_t stray_chunks() const { return stray_chunks_; }
  std::size_t overlong_messages() const { return overlong_messages_; }

 private:
  std::size_t max_length_;
  std::size_t limit_;
  std::string head_;
  std::string partial_;
  bool assembling_ = false;
  bool discarding_ = false;  // inside a message already found too long
  std::size_t stray_chunks_ = 0;
  std::size_t overlong_messages_ = 0;
};

}  // namespace skype_wire
