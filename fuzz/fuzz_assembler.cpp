// SPDX-License-Identifier: GPL-2.0-or-later
// Chunk reassembly. The first byte picks the mode:
//  even: the rest is a list of messages cut at line feeds; each is framed
//        with split_message and fed back, and exactly the same messages must
//        come out (a message ends at an embedded zero byte);
//  odd:  the rest is raw chunks of 1 + 20 bytes (kind byte, data) as a
//        client that breaks the framing might send them; the assembler must
//        stay consistent.
#include "channel/wire_framing.h"
#include "fuzz/fuzz_support.h"

#include <cstring>

namespace {

using skype_wire::MessageAssembler;
using Kind = MessageAssembler::ChunkKind;
constexpr std::size_t kChunk = skype_wire::kChunkSize;

void round_trip(const std::uint8_t *data, std::size_t size) {
  MessageAssembler assembler;
  for (const std::string &line : fuzz::split_lines(data, size)) {
    const std::string expected = line.substr(0, line.find('\0'));
    const std::vector<skype_wire::Chunk> chunks = skype_wire::split_message(line);
    fuzz::require(chunks.size() == expected.size() / kChunk + 1, "L characters take L/20+1 chunks");
    std::optional<std::string> message;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      fuzz::require(!message, "a message completed before its last chunk");
      message = assembler.feed(i == 0 ? Kind::Begin : Kind::Continue, chunks[i].data());
    }
    fuzz::require(message.has_value(), "the last chunk did not complete the message");
    fuzz::require(*message == expected, "the reassembled message differs from the one sent");
    fuzz::require(!assembler.assembling(), "still assembling after a complete message");
  }
  fuzz::require(assembler.stray_chunks() == 0, "framed messages produced stray chunks");
}

void raw_chunks(const std::uint8_t *data, std::size_t size) {
  MessageAssembler assembler;
  std::string partial;  // what the chunks since the last BEGIN carried
  bool assembling = false;
  std::size_t strays = 0;
  for (std::size_t at = 0; at + 1 + kChunk <= size; at += 1 + kChunk) {
    const Kind kind = (data[at] & 1) ? Kind::Begin : Kind::Continue;
    const char *bytes = reinterpret_cast<const char *>(data + at + 1);
    const std::string_view text = skype_wire::chunk_text(bytes);
    fuzz::require(text.size() <= kChunk && text.find('\0') == std::string_view::npos,
                  "chunk text longer than a chunk or holding a zero byte");
    if (kind == Kind::Begin) {
      partial.assign(text);
      assembling = true;
    } else if (assembling) {
      partial.append(text);
    } else {
      ++strays;
    }
    const std::optional<std::string> message = assembler.feed(kind, bytes);
    const bool completes = assembling && text.size() < kChunk;
    fuzz::require(message.has_value() == completes, "a message completed at the wrong chunk");
    if (message) {
      fuzz::require(*message == partial, "the message is not the texts of its chunks");
      fuzz::require(message->find('\0') == std::string::npos, "a message holds a zero byte");
      partial.clear();
      assembling = false;
    }
    fuzz::require(assembler.assembling() == assembling, "assembling() disagrees");
    fuzz::require(assembler.stray_chunks() == strays, "stray_chunks() disagrees");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    raw_chunks(data + 1, size - 1);
  else
    round_trip(data + 1, size - 1);
  return 0;
}
