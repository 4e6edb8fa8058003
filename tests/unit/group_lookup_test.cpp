// SPDX-License-Identifier: GPL-2.0-or-later
// Group lookups and the synchronisation's reading of the groups put only
// real group numbers from the client's list into their commands (answered
// here through the replaceable transport), and make groups only of usable
// answers.
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "glib_loop.h"
#include "contacts/groups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> queries;

void answer_groups(std::string message) {
  std::uint32_t number = 0;
  std::string_view command;
  if (!skype_parse_numbered(message, number, command)) return;
  queries.emplace_back(command);
  std::string reply = "ERROR 1";
  if (command == "SEARCH GROUPS CUSTOM") reply = "GROUPS 1 2, , x, \x04, -3, 4USERS, 7";
  if (command == "GET GROUP 7 USERS") reply = "GROUP 7 USERS alice, bob";
  if (command == "GET GROUP 7 DISPLAYNAME") reply = "GROUP 7 DISPLAYNAME Friends";
  skype_message_received_from_client(("#" + std::to_string(number) + " " + reply).c_str());
}

class GroupLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    queries.clear();
    skype_set_transport(answer_groups);
  }
  void TearDown() override { skype_set_transport(nullptr); }

  template <typename Result>
  bool run_until_set(const std::optional<Result> &result) {
    return unit::GLibLoop::run_until([&result] { return result.has_value(); }, 5000);
  }

  unit::GLibLoop loop_;
};

TEST_F(GroupLookup, EntriesThatAreNoGroupNumberAreNeverSent) {
  std::optional<std::string> group;
  skype_group_for_new_buddy_then(nullptr, "bob", [&group](const std::string &name) { group = name; });
  ASSERT_TRUE(run_until_set(group));
  EXPECT_EQ(*group, "Friends");
  EXPECT_EQ(queries, (std::vector<std::string>{"SEARCH GROUPS CUSTOM", "GET GROUP 7 USERS",
                                               "GET GROUP 7 DISPLAYNAME"}));

  queries.clear();
  std::optional<int> number;
  skype_find_group_with_name_then(nullptr, "Friends", [&number](int n) { number = n; });
  ASSERT_TRUE(run_until_set(number));
  EXPECT_EQ(*number, 7);
  EXPECT_EQ(queries, (std::vector<std::string>{"SEARCH GROUPS CUSTOM", "GET GROUP 7 DISPLAYNAME"}));
}

// As the synchronisation reads every group: the numbers of the group list,
// one wave of queries for them, and the groups the answers make.
TEST_F(GroupLookup, ReadingAllGroupsSendsOnlyGroupNumbers) {
  const std::vector<std::string> numbers =
      skype_contact_group_numbers("GROUPS 1 2, , x, \x04, -3, 4USERS, 7");
  EXPECT_EQ(numbers, std::vector<std::string>{"7"});
  std::optional<std::vector<SkypeReply>> replies;
  skype_query_wave(nullptr, skype_contact_group_queries(numbers),
                   [&replies](const std::vector<SkypeReply> &r) { replies = r; });
  ASSERT_TRUE(run_until_set(replies));
  const std::vector<SkypeContactGroup> groups = skype_contact_groups_from_wave(numbers, *replies);

  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].number, 7);
  EXPECT_EQ(groups[0].name, "Friends");
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(queries, (std::vector<std::string>{"GET GROUP 7 USERS", "GET GROUP 7 DISPLAYNAME"}));
}

SkypeReply value(const std::string &text) {
  SkypeReply reply;
  reply.outcome = SkypeOutcome::Value;
  reply.value = text;
  return reply;
}

SkypeReply refused() { return skype_reply_from_answer("ERROR 7 no such group"); }

// One group's two answers (its members, then its name) and what they make.
TEST(GroupsFromWave, OnlyAUsableNameMakesAGroup) {
  struct Case {
    const char *what;
    SkypeReply users, name;
    std::optional<std::string> group;  // none: no group is made
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"both answered", value("alice, bob"), value("Friends"), "Friends", {"alice", "bob"}},
      {"empty entries left out", value(", alice, , bob, "), value("Friends"), "Friends",
       {"alice", "bob"}},
      {"members refused", refused(), value("Friends"), "Friends", {}},
      {"no members", value(""), value("Friends"), "Friends", {}},
      // As libpurple stores the name, so that the group is found again.
      {"control characters in the name", value("alice"), value("Fri\x01" "ends\x7f"), "Friends",
       {"alice"}},
      {"name refused", value("alice"), refused(), std::nullopt, {}},
      {"empty name", value("alice"), value(""), std::nullopt, {}},
      {"name of control characters only", value("alice"), value("\x01\x1b"), std::nullopt, {}},
  };
  for (const Case &c : cases) {
    const std::vector<SkypeContactGroup> groups =
        skype_contact_groups_from_wave({"12"}, {c.users, c.name});
    if (!c.group) {
      EXPECT_TRUE(groups.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(groups.size(), 1u) << c.what;
    EXPECT_EQ(groups[0].number, 12) << c.what;
    EXPECT_EQ(groups[0].name, *c.group) << c.what;
    EXPECT_EQ(groups[0].members, c.members) << c.what;
  }
  // Answers missing for a group (a short wave) make no group of it.
  EXPECT_TRUE(skype_contact_groups_from_wave({"12"}, {value("alice")}).empty());
  const auto two = skype_contact_groups_from_wave(
      {"3", "4"}, {value("a"), value("Three"), value("b"), value("Four")});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "Three");
  EXPECT_EQ(two[1].members, std::vector<std::string>{"b"});
}

}  // namespace
