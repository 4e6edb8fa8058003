// SPDX-License-Identifier: GPL-2.0-or-later
// The pure parts of conversations: time stamps, the chat name in a chat
// creation's reply, the typing state words and the kick commands' argument.
#include "channel/glib_ptr.h"
#include "conversations/message_events.h"
#include "conversations/typing.h"
#include "conversations/chat_commands.h"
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
  // Leading spaces and a sign are accepted and reading stops at the first other character, so
  // "12abc" is 12. Text without leading digits gives 0. So does a number too large for an int: it
  // is not cut down to the largest value.
  const Case cases[] = {
      {"1500000000", 1500000000}, {"  42", 42},  {"+7", 7},     {"-5", -5},
      {"12abc", 12},              {"", 0},       {"ERROR", 0},  {"x12", 0},
      {"99999999999999999999", 0},  // no int: no time stamp
  };
  for (const Case &c : cases) EXPECT_EQ(skype_parse_timestamp(c.text), c.value) << c.text;
}

TEST(CreatedChat, TheWordAfterChatWithoutLengthLimit) {
  // 507 characters, which a fixed buffer of a few hundred bytes would cut short. The table below
  // keeps a pointer into this string, so it must live as long as the table.
  const std::string long_name = "#me/$" + std::string(500, 'a') + ";1";
  struct Case {
    std::string reply;
    const char *name;  // nullptr: no chat
  };
  // The name ends at the next space or at the end of the reply. In "CHAT  STATUS" the word after
  // the first space is empty, and STATUS must not be taken in its place. CHATS shows that the
  // first word has to match as a whole.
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
  // A refused word must leave the output as it was. The value is set once and checked after all
  // five refusals, of which a different case and a trailing space are two.
  PurpleTypingState unchanged = PURPLE_TYPED;
  for (const char *word : {"purple_typing", "PURPLE_TYPING ", "", "TYPING"})
    EXPECT_FALSE(skype_typing_state_from_word(word, unchanged)) << word;
  EXPECT_FALSE(skype_typing_state_from_word(nullptr, unchanged));
  EXPECT_EQ(unchanged, PURPLE_TYPED);
}

// "/kick <member> [reason]" as IRC and Pidgin users type it: the member by
// Skype name or by the name the member list shows, the rest the reason.
TEST(KickArgument, OneMemberByAnyOfItsNamesThenTheReason) {
  const std::vector<SkypeChatMember> members = {
      {"sam.striker", {"Sam Striker"}},
      {"goalie.gus", {"Gus", "Gus the Goalie"}},
      {"bob", {"Bob"}},
      {"carol", {"Carol"}},
      {"twin.one", {"Twin"}},
      {"twin.two", {"Twin"}},
  };
  struct Case {
    const char *argument;
    std::vector<std::string> kicked;  // empty: refused
    const char *reason;
  };
  const Case cases[] = {
      {"bob", {"bob"}, ""},
      {"  bob  ", {"bob"}, ""},
      {"bob carol asked me to", {"bob"}, "carol asked me to"},  // IRC's KICK with a reason
      {"Sam Striker", {"sam.striker"}, ""},                       // the alias the list shows
      {"Sam Striker was rude", {"sam.striker"}, "was rude"},
      {"Gus the Goalie", {"goalie.gus"}, ""},                     // the longest name wins
      {"Gus the keeper", {"goalie.gus"}, "the keeper"},
      {"bob, carol", {"bob", "carol"}, ""},                       // a list when each part names one
      {"bob,Sam Striker", {"bob", "sam.striker"}, ""},
      {"bob, nobody at all", {}, ""},                             // a list part names no one
      {"Twin", {}, ""},                                           // two members go by it
      {"new.member reason", {"new.member"}, "reason"},            // not listed yet: Skype decides
      {"", {}, ""},
      {" , ", {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument);
    const std::optional<SkypeKick> kick = skype_parse_kick(c.argument, members);
    if (c.kicked.empty()) {
      EXPECT_FALSE(kick.has_value());
      continue;
    }
    ASSERT_TRUE(kick.has_value());
    EXPECT_EQ(kick->members, c.kicked);
    EXPECT_EQ(kick->reason, c.reason);
  }
}

}  // namespace
