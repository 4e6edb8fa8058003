// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parts of conversations: time stamps, the chat name in a chat
// creation's reply, and the typing state words.
#include "channel/glib_ptr.h"
#include "conversations/message_events.h"
#include "conversations/typing.h"
#include "conversations/chats.h"
#include "conversations/conversations.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Timestamp, DecimalSecondsReadUpToTheFirstOtherCharacter) {
  struct Case {
    const char *text;
    time_t value;
  };
  const Case cases[] = {
      {"1500000000", 1500000000}, {"  42", 42},  {"+7", 7},     {"-5", -5},
      {"12abc", 12},              {"", 0},       {"ERROR", 0},  {"x12", 0},
      {"99999999999999999999", 0},  // no int: no time stamp
  };
  for (const Case &c : cases) EXPECT_EQ(skype_parse_timestamp(c.text), c.value) << c.text;
}

TEST(CreatedChat, TheWordAfterChatWithoutLengthLimit) {
  const std::string long_name = "#me/$" + std::string(500, 'a') + ";1";
  struct Case {
    std::string reply;
    const char *name;  // nullptr: no chat
  };
  const Case cases[] = {
      {"CHAT #me/$bob;1 STATUS DIALOG", "#me/$bob;1"},
      {"CHAT #me/$x", "#me/$x"},
      {"CHAT " + long_name + " STATUS MULTI_SUBSCRIBED", long_name.c_str()},
      {"", nullptr},
      {"CHAT ", nullptr},
      {"CHAT  STATUS", nullptr},
      {"ERROR 105 Invalid chat name", nullptr},
      {"CHATS #me/$x", nullptr},
  };
  for (const Case &c : cases) {
    GCharPtr name(skype_parse_created_chat(c.reply.c_str()));
    if (c.name == nullptr)
      EXPECT_EQ(name, nullptr) << c.reply;
    else
      EXPECT_STREQ(name.get(), c.name) << c.reply;
  }
  EXPECT_EQ(GCharPtr(skype_parse_created_chat(nullptr)), nullptr);
}

TEST(TypingWords, EveryStateTravelsAndComesBackAsItself) {
  for (PurpleTypingState state : {PURPLE_NOT_TYPING, PURPLE_TYPING, PURPLE_TYPED}) {
    PurpleTypingState back = PURPLE_TYPING;
    ASSERT_NE(skype_typing_state_word(state), nullptr);
    EXPECT_TRUE(skype_typing_state_from_word(skype_typing_state_word(state), back));
    EXPECT_EQ(back, state);
  }
  PurpleTypingState unchanged = PURPLE_TYPED;
  for (const char *word : {"purple_typing", "PURPLE_TYPING ", "", "TYPING"})
    EXPECT_FALSE(skype_typing_state_from_word(word, unchanged)) << word;
  EXPECT_FALSE(skype_typing_state_from_word(nullptr, unchanged));
  EXPECT_EQ(unchanged, PURPLE_TYPED);
}

}  // namespace
