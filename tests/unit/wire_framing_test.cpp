// SPDX-License-Identifier: GPL-2.0-or-later
// Byte-exact vectors of the 20-byte ClientMessage framing that the plugin and
// the simulator share.
#include "channel/wire_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using skype_wire::Chunk;
using skype_wire::MessageAssembler;
using Kind = skype_wire::MessageAssembler::ChunkKind;

namespace {

// Takes the size from the chunk, not from the first NUL, so comparisons cover the padding too.
std::string bytes(const Chunk &chunk) { return std::string(chunk.data(), chunk.size()); }

// Pads short data with NULs, since the chunk starts zeroed, and cuts longer data at the chunk
// size. Data of exactly 20 bytes leaves no NUL, which makes a chunk that does not end its message.
Chunk chunk_of(const std::string &data) {
  Chunk chunk{};
  std::copy(data.begin(), data.begin() + std::min(data.size(), chunk.size()), chunk.begin());
  return chunk;
}

TEST(WireFraming, ChunkCountFollowsLengthPlusTerminator) {
  struct Case {
    std::size_t length;
    std::size_t chunks;
  };
  // The count is length / 20 + 1 in whole numbers: 19 characters and the NUL fill one chunk, 20
  // need a second, and 1000000 give 50000 + 1.
  for (const Case &c : {Case{0, 1}, Case{5, 1}, Case{19, 1}, Case{20, 2}, Case{39, 2}, Case{40, 3},
                        Case{1000000, 50001}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(skype_wire::split_message(std::string(c.length, 'x')).size(), c.chunks);
  }
}

TEST(WireFraming, ExactBytes) {
  auto empty = skype_wire::split_message("");
  EXPECT_EQ(bytes(empty[0]), std::string(20, '\0'));

  auto ping = skype_wire::split_message("#0 PING");
  EXPECT_EQ(bytes(ping[0]), "#0 PING" + std::string(13, '\0'));

  // The text fills the first chunk, so the terminator needs a chunk of its own, here all zeros.
  // Without it the receiver could not tell that the message is over.
  const std::string twenty = "SET SILENT_MODE ON12";  // exactly 20 characters
  auto two = skype_wire::split_message(twenty);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(bytes(two[0]), twenty);
  EXPECT_EQ(bytes(two[1]), std::string(20, '\0'));

  // These 32 characters split into 20 and 12, and 8 NULs pad the second chunk.
  auto three = skype_wire::split_message("CHATMESSAGE 1234 STATUS RECEIVED");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(bytes(three[0]), "CHATMESSAGE 1234 STA");
  EXPECT_EQ(bytes(three[1]), "TUS RECEIVED" + std::string(8, '\0'));
}

TEST(WireFraming, MultiByteCharactersPassSplitAcrossChunks) {
  // Byte 20 is \xC3 and byte 21 is \xA9, so neither chunk is valid UTF-8 alone; only the joined
  // text is.
  const std::string text = std::string(19, 'a') + "\xC3\xA9" + "b";  // é straddles the border
  auto chunks = skype_wire::split_message(text);
  MessageAssembler assembler;
  std::optional<std::string> out;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    out = assembler.feed(i == 0 ? Kind::Begin : Kind::Continue, chunks[i].data());
  // Must be an ASSERT: reading an empty optional in the next check would be undefined.
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

TEST(WireFraming, AssemblesAndRestarts) {
  MessageAssembler assembler;
  EXPECT_EQ(assembler.feed(Kind::Begin, chunk_of("hello").data()), std::optional<std::string>("hello"));

  // Both strings fill their chunks without a NUL, so feeding them yields nothing until the empty
  // chunk ends the message.
  const std::string a(20, 'a'), b(20, 'b');
  EXPECT_FALSE(assembler.feed(Kind::Begin, chunk_of(a).data()));
  EXPECT_FALSE(assembler.feed(Kind::Continue, chunk_of(b).data()));
  EXPECT_EQ(assembler.feed(Kind::Continue, chunk_of("").data()), std::optional<std::string>(a + b));

  // A BEGIN chunk while a message is under assembly discards the partial one.
  EXPECT_FALSE(assembler.feed(Kind::Begin, chunk_of(a).data()));
  EXPECT_EQ(assembler.feed(Kind::Begin, chunk_of("fresh").data()), std::optional<std::string>("fresh"));
}

TEST(WireFraming, StrayContinuationChunksAreDropped) {
  MessageAssembler assembler;
  EXPECT_FALSE(assembler.feed(Kind::Continue, chunk_of(std::string(20, 'x')).data()));
  // This chunk holds a terminator, yet it completes nothing because no BEGIN came before it.
  EXPECT_FALSE(assembler.feed(Kind::Continue, chunk_of("tail").data()));
  EXPECT_EQ(assembler.stray_chunks(), 2u);
  EXPECT_FALSE(assembler.assembling());
  EXPECT_EQ(assembler.feed(Kind::Begin, chunk_of("next").data()), std::optional<std::string>("next"));
}

// Feeds a whole message; the result of its last chunk.
std::optional<std::string> feed_message(MessageAssembler &assembler, const std::string &text) {
  // Each feed overwrites the result, so a message completed before the last chunk would show up as
  // a failure.
  std::optional<std::string> out;
  auto chunks = skype_wire::split_message(text);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    out = assembler.feed(i == 0 ? Kind::Begin : Kind::Continue, chunks[i].data());
  return out;
}

TEST(WireFraming, MessagesBeyondTheLimitAreDroppedWhole) {
  MessageAssembler assembler(40);
  EXPECT_EQ(feed_message(assembler, std::string(40, 'a')), std::optional<std::string>(std::string(40, 'a')));
  EXPECT_FALSE(feed_message(assembler, std::string(41, 'b')));
  EXPECT_FALSE(feed_message(assembler, std::string(200, 'c')));
  EXPECT_EQ(assembler.overlong_messages(), 2u);
  // The chunks after the limit are neither assembled nor taken for strays.
  EXPECT_EQ(assembler.stray_chunks(), 0u);
  EXPECT_EQ(feed_message(assembler, "next"), std::optional<std::string>("next"));

  // A BEGIN chunk inside an over-long message starts a new one, whose
  // continuation chunks are its own again, not the old one's to ignore.
  const std::string long_run(20, 'd');
  for (int i = 0; i < 3; ++i) assembler.feed(i == 0 ? Kind::Begin : Kind::Continue, chunk_of(long_run).data());
  const std::string fresh = "fresh, in two chunks " + std::string(15, 'e');
  ASSERT_EQ(skype_wire::split_message(fresh).size(), 2u);
  EXPECT_EQ(feed_message(assembler, fresh), std::optional<std::string>(fresh));
  EXPECT_EQ(assembler.overlong_messages(), 3u);
  EXPECT_EQ(assembler.stray_chunks(), 0u);
}

// A message may be given a limit of its own from its first chunk on (an
// answer that may be longer); the next BEGIN chunk has the default again.
TEST(WireFraming, AMessageMayHaveALimitOfItsOwn) {
  MessageAssembler assembler(40);
  const std::string longer = "#7 " + std::string(60, 'a');
  const auto chunks = skype_wire::split_message(longer);
  std::optional<std::string> out = assembler.feed(Kind::Begin, chunks[0].data());
  EXPECT_EQ(assembler.head(), longer.substr(0, 20));
  assembler.set_limit(80);
  for (std::size_t i = 1; i < chunks.size(); ++i) out = assembler.feed(Kind::Continue, chunks[i].data());
  EXPECT_EQ(out, std::optional<std::string>(longer));
  EXPECT_FALSE(feed_message(assembler, std::string(60, 'b')));  // the default again
  EXPECT_EQ(assembler.limit(), 40u);
  EXPECT_EQ(assembler.head(), std::string(20, 'b'));  // of the one dropped
}

TEST(WireFraming, RoundTripOfAMegabyte) {
  std::string text(1 << 20, '\0');
  // The letters repeat every 26 bytes and chunks every 20, so neighbouring chunks differ and a
  // swapped or lost one breaks the comparison. No byte is NUL, which would end the message early.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
  MessageAssembler assembler;
  std::optional<std::string> out;
  auto chunks = skype_wire::split_message(text);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    out = assembler.feed(i == 0 ? Kind::Begin : Kind::Continue, chunks[i].data());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

}  // namespace
