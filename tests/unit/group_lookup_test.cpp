// Group lookups put only real group numbers from the client's list into
// their commands (answered here through the replaceable transport).
#include "channel/skype_messaging.h"
#include "protocol/groups.h"

#include <gtest/gtest.h>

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

TEST(GroupLookup, EntriesThatAreNoGroupNumberAreNeverSent) {
  queries.clear();
  skype_set_transport(answer_groups);
  const int group = skype_find_group_for_buddy("bob");
  skype_set_transport(nullptr);

  EXPECT_EQ(group, 7);
  EXPECT_EQ(queries, (std::vector<std::string>{"SEARCH GROUPS CUSTOM", "GET GROUP 7 USERS"}));
}

TEST(GroupLookup, ReadingAllGroupsSendsOnlyGroupNumbers) {
  queries.clear();
  skype_set_transport(answer_groups);
  const std::vector<SkypeContactGroup> groups = skype_read_contact_groups();
  skype_set_transport(nullptr);

  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Friends");
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(queries, (std::vector<std::string>{"SEARCH GROUPS CUSTOM", "GET GROUP 7 USERS",
                                               "GET GROUP 7 DISPLAYNAME"}));
}

}  // namespace
