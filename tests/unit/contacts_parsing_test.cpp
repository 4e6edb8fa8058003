// SPDX-License-Identifier: GPL-2.0-or-later
// Friend lists, group replies and their edge cases.
#include "channel/contacts_parsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how Skype's text replies become lists of names and group numbers, and which names are
// accepted. Replies are split into null-terminated string lists that the pointer type owns; this
// helper copies one into a vector so that it can be compared whole. A null list gives an empty
// vector too, so a test that cares about the difference must check the pointer itself. The tests
// are mostly tables of input and expected result, with malformed input beside the good.
std::vector<std::string> entries(const GStrvPtr &list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (gchar **entry = list.get(); *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

using Names = std::vector<std::string>;

TEST(SplitReplyList, TakesTheListAfterTheFirstWord) {
  struct Case {
    const char *reply;
    bool has_list;
    Names names;
  };
  // The space after the first word decides whether there is a list: "USERS " holds one empty
  // entry, "USERS" gives null. White space is trimmed from each entry after the split. Trimming
  // the whole text first would turn the final ", " of the third row into "," and yield "bob," as
  // its last name.
  const Case cases[] = {
      {"USERS alice, bob", true, {"alice", "bob"}},
      {"USERS  alice ,  bob\t", true, {"alice", "bob"}},    // stray white space is trimmed
      {"USERS alice, , bob, ", true, {"alice", "", "bob", ""}},  // empty entries stay, callers skip
      {"USERS alice, alice", true, {"alice", "alice"}},
      {"USERS alice,bob", true, {"alice,bob"}},  // only ", " separates
      {"USERS ", true, {""}},
      {"GROUPS 12, 7", true, {"12", "7"}},
      {"USERS", false, {}},
      {"", false, {}},
      {nullptr, false, {}},
  };
  for (const Case &c : cases) {
    GStrvPtr list = skype_split_reply_list(c.reply);
    EXPECT_EQ(list != nullptr, c.has_list) << (c.reply ? c.reply : "(null)");
    EXPECT_EQ(entries(list), c.names) << (c.reply ? c.reply : "(null)");
  }
}

TEST(SplitReplyList, TenThousandNamesAreAllKeptInOrder) {
  std::string reply = "USERS";
  Names expected;
  // The names run from user0 to user9999, so user9999 below is the last entry and user10000 lies
  // one past the end.
  for (int i = 0; i < 10000; ++i) {
    expected.push_back("user" + std::to_string(i));
    reply += (i == 0 ? " " : ", ") + expected.back();
  }
  GStrvPtr list = skype_split_reply_list(reply.c_str());
  EXPECT_EQ(entries(list), expected);
  EXPECT_TRUE(skype_list_contains(list.get(), "user9999"));
  EXPECT_FALSE(skype_list_contains(list.get(), "user10000"));
}

TEST(ListContains, ExactNonEmptyEntriesOnly) {
  GStrvPtr list = skype_split_list("Alice, , bob");
  EXPECT_TRUE(skype_list_contains(list.get(), "Alice"));
  EXPECT_FALSE(skype_list_contains(list.get(), "alice"));
  EXPECT_FALSE(skype_list_contains(list.get(), ""));  // the empty entry names nobody
  EXPECT_FALSE(skype_list_contains(list.get(), nullptr));
  EXPECT_FALSE(skype_list_contains(nullptr, "bob"));
}

TEST(ParseGroupNumber, OnlyPlainPositiveDecimals) {
  struct Case {
    const char *text;
    int number;
  };
  // 0 stands for every text that is no usable number, so it can't name a group. A sign or leading
  // space is refused, although strtol would take it. 2147483647 is the largest 32-bit int; a
  // longer number gives 0 instead of wrapping round.
  const Case cases[] = {
      {"12", 12},  {"0", 0},     {"-3", 0},  {"+3", 0},          {" 3", 0},
      {"3a", 0},   {"abc", 0},   {"", 0},    {"99999999999", 0}, {"2147483647", 2147483647},
  };
  for (const Case &c : cases) EXPECT_EQ(skype_parse_group_number(c.text), c.number) << c.text;
}

TEST(ParseGroupReply, FourFieldsTheLastOneWhole) {
  struct Case {
    const char *reply;
    int number;
    bool has_value;
    const char *value;
  };
  // The text after the third space stays in one piece, with its own spaces and commas. A trailing
  // space makes an empty value, while without it there is none, which has_value tells apart. An
  // unreadable number gives 0 but leaves the value filled in, so the two need separate checks.
  const Case cases[] = {
      {"GROUP 12 DISPLAYNAME My Friends", 12, true, "My Friends"},
      {"GROUP 12 USERS alice, bob", 12, true, "alice, bob"},
      {"GROUP 12 DISPLAYNAME ", 12, true, ""},
      {"GROUP 12 DISPLAYNAME", 12, false, ""},
      {"GROUP 12", 12, false, ""},
      {"GROUP x DISPLAYNAME Work", 0, true, "Work"},
      {"", 0, false, ""},
  };
  for (const Case &c : cases) {
    const SkypeGroupReply parsed = skype_parse_group_reply(c.reply);
    EXPECT_EQ(parsed.number, c.number) << c.reply;
    EXPECT_EQ(parsed.has_value, c.has_value) << c.reply;
    EXPECT_EQ(parsed.value, c.value) << c.reply;
  }
}

TEST(ParseCreatedGroup, NumberAfterTheGroupWord) {
  EXPECT_EQ(skype_parse_created_group("GROUP 7 NROFUSERS 0"), 7);
  EXPECT_EQ(skype_parse_created_group("GROUP 7"), 7);
  EXPECT_EQ(skype_parse_created_group("GROUP abc"), 0);
  EXPECT_EQ(skype_parse_created_group("USER 7 x"), 0);
  EXPECT_EQ(skype_parse_created_group(""), 0);
}

}  // namespace

TEST(SkypeName, OnlyNamesASkypeUserCanHave) {
  for (const char *name : {"alice", "echo.bravo-9", "a,b_c", "live:j.doe", "Bob", "+15550100"})
    EXPECT_TRUE(skype_is_skype_name(name)) << name;
  // A plus sign needs digits and nothing else after it. Markup, quotes, slashes and non-ASCII
  // letters are refused, as are names that begin with a digit, a dot or an underscore.
  for (const char *name : {"", "evil guy <b>", "evil<b>", "_", "9lives", ".dot", "+", "+1 555",
                           "+44x", "bob/x", "bob;x", "gr\xc3\xbc\xc3\x9f", "tab\there", "a&b", "a\"b"})
    EXPECT_FALSE(skype_is_skype_name(name)) << name;
  EXPECT_FALSE(skype_is_skype_name(nullptr));
}

TEST(ValidName, OneWordOfACommandOnly) {
  // Looser than the check above: non-ASCII letters pass here. What is refused is empty text, white
  // space and control characters, since those could split a command into more words or lines.
  for (const char *name : {"alice", "echo.bravo-9", "+15550100", "live:abc_1", "gr\xc3\xbc\xc3\x9f"})
    EXPECT_TRUE(skype_is_valid_name(name)) << name;
  for (const char *name : {"", "two words", "tab\there", "line\nbreak", "cr\r", "del\x7f"})
    EXPECT_FALSE(skype_is_valid_name(name)) << name;
  EXPECT_FALSE(skype_is_valid_name(nullptr));
}
