// SPDX-License-Identifier: GPL-2.0-or-later
// Loading the starting state from profile files.
#include "sim/profile.h"
#include "sim/state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// Finds shipped files from the path the compiler recorded for this source, so the working
// directory doesn't matter. The last "/tests/" is taken, which keeps a checkout below another
// directory of that name working.
std::string source_path(const std::string &relative) {
  const std::string here = __FILE__;  // <root>/tests/sim/profile_test.cpp
  return here.substr(0, here.rfind("/tests/")) + "/" + relative;
}

TEST(Profile, ReadsSectionsAndFillsDefaults) {
  // The raw string keeps "\n" in the mood as two characters; turning it into a line break is the
  // parser's work. The member list mixes separators and ends in a stray comma on purpose.
  const State state = parse_profile(R"(
[profile]
handle=me.myself
FULLNAME=My Self
MOOD_TEXT=first line\nsecond line
USERSTATUS=AWAY
[user:alice]
FULLNAME=Alice Liddell
DISPLAYNAME=
IS_VOICEMAIL_CAPABLE=TRUE
[user:+15550100]
ONLINESTATUS=SKYPEOUT
BUDDYSTATUS=1
[group:7]
DISPLAYNAME=Best Friends
USERS=alice;+15550100 ,
)");
  EXPECT_EQ(state.own_handle, "me.myself");
  EXPECT_EQ(state.profile.at("FULLNAME"), "My Self");
  EXPECT_EQ(state.profile.at("MOOD_TEXT"), "first line\nsecond line");
  // USERSTATUS stands in the [profile] section but is stored with the client's settings, next to
  // defaults such as the version.
  EXPECT_EQ(state.client.at("USERSTATUS"), "AWAY");
  EXPECT_EQ(state.client.at("SKYPEVERSION"), "2.2.0.35");

  const ObjectTable &users = *state.find_table(kUser);
  const Object &alice = *users.find("alice");
  // alice's section sets neither of these two, so they show what a user gets by default: a contact
  // who is offline.
  EXPECT_EQ(alice.get("BUDDYSTATUS"), "3");
  EXPECT_EQ(alice.get("ONLINESTATUS"), "OFFLINE");
  EXPECT_EQ(alice.get("IS_VOICEMAIL_CAPABLE"), "TRUE");
  // Present but empty is kept apart from absent, which get() alone would not show.
  EXPECT_EQ(alice.props.count("DISPLAYNAME"), 1u);
  EXPECT_FALSE(is_friend(*users.find("+15550100")));

  const Object &group = *state.find_table(kGroup)->find("7");
  EXPECT_EQ(group.get("DISPLAYNAME"), "Best Friends");
  EXPECT_EQ(group.get("TYPE"), "CUSTOM_GROUP");
  // Whatever separators the file uses, the list is stored with ", " between names and without
  // empty entries. The count of 2 follows from it.
  EXPECT_EQ(group.get("USERS"), "alice, +15550100");
  EXPECT_EQ(group.get("NROFUSERS"), "2");
}

TEST(Profile, RefusesWhatItCannotUse) {
  // The texts for messages keep the rest valid where they can: the one with the number "first" has
  // both chat and author, so the number is what gets refused.
  for (const char *text : {
           "[user:alice]\nFULLNAME=A\n",                      // no [profile]
           "[profile]\nFULLNAME=Nobody\n",                    // no handle
           "[profile]\nhandle=me\n[group:0]\nDISPLAYNAME=X\n",  // group ids start at 1
           "[profile]\nhandle=me\n[group:work]\n",
           "[profile]\nhandle=me\n[users:alice]\n",
           "[profile]\nhandle=me\n[generate]\nfriends=many\n",
           "[profile]\nhandle=me\n[chat:two words]\nMEMBERS=me a\n",
           "[profile]\nhandle=me\n[message:1]\nCHATNAME=#a/$me;1\nFROM_HANDLE=a\n",  // no such chat
           "[profile]\nhandle=me\n[chat:#a/$me;1]\n[message:1]\nCHATNAME=#a/$me;1\n",  // no author
           "[profile]\nhandle=me\n[chat:#a/$me;1]\n[message:first]\nCHATNAME=#a/$me;1\nFROM_HANDLE=a\n",
           "not a key file",
       })
    EXPECT_THROW(parse_profile(text), std::runtime_error) << text;
  // A file that can't be read gives the same exception type as bad content, so callers need one
  // handler.
  EXPECT_THROW(load_profile("/nonexistent/profile.ini"), std::runtime_error);
}

TEST(Profile, GeneratesFriendsSpreadOverGroups) {
  // Twelve friends over five groups don't divide evenly, and group 1 is already taken, so both the
  // spreading and the numbering are put to the test.
  const State state = parse_profile(R"(
[profile]
handle=bench
[generate]
friends=12
groups=5
[group:1]
DISPLAYNAME=Listed
USERS=user0003
)");
  const ObjectTable &users = *state.find_table(kUser);
  ASSERT_EQ(users.objects().size(), 12u);
  EXPECT_EQ(users.objects().front()->id, "user0001");
  EXPECT_EQ(users.objects().back()->id, "user0012");
  std::set<std::string> statuses;
  for (const auto &user : users.objects()) {
    EXPECT_TRUE(is_friend(*user)) << user->id;
    statuses.insert(user->get("ONLINESTATUS"));
  }
  // At least three different statuses, without fixing which friend has which.
  EXPECT_GT(statuses.size(), 2u);

  // The listed group keeps its number; generated ones take the next ones and
  // hold every generated friend exactly once.
  const ObjectTable &groups = *state.find_table(kGroup);
  // The listed group and five generated ones.
  ASSERT_EQ(groups.objects().size(), 6u);
  EXPECT_EQ(groups.find("1")->get("USERS"), "user0003");
  // Friends are dealt out in turn, so with five groups every fifth one lands in the same group: 1,
  // 6 and 11.
  EXPECT_EQ(groups.find("2")->get("USERS"), "user0001, user0006, user0011");
  // A multiset keeps repeats. Twelve entries with twelve different names mean that no friend is
  // missing and none is placed twice.
  std::multiset<std::string> placed;
  for (const char *id : {"2", "3", "4", "5", "6"})
    for (const std::string &name : group_members(*groups.find(id))) placed.insert(name);
  EXPECT_EQ(placed.size(), 12u);
  EXPECT_EQ(std::set<std::string>(placed.begin(), placed.end()).size(), 12u);
}

TEST(Profile, ShippedProfilesLoad) {
  const State basic = load_profile(source_path("sim/profiles/basic.ini"));
  EXPECT_EQ(basic.own_handle, "testuser");
  EXPECT_EQ(basic.profile.at("FULLNAME"), "Test User");
  EXPECT_EQ(basic.find_table(kGroup)->find("1")->get("USERS"), "alice, bob");

  const State demo = load_profile(source_path("sim/profiles/demo.ini"));
  EXPECT_EQ(demo.own_handle, "demo.user");
  EXPECT_EQ(demo.find_table(kUser)->find("+15550100")->get("ONLINESTATUS"), "SKYPEOUT");
  EXPECT_EQ(demo.find_table(kGroup)->objects().size(), 3u);
  // The demo's chats: a dialog with a missed message, a group chat and one to join.
  const auto &chats = demo.find_table("CHAT")->objects();
  // Ends the test on a wrong count, since the entries are indexed below. The order is that of the
  // objects in the table.
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0]->get("STATUS"), "DIALOG");
  EXPECT_EQ(chats[1]->get("STATUS"), "MULTI_SUBSCRIBED");
  EXPECT_EQ(chats[2]->get("STATUS"), "UNSUBSCRIBED");
  EXPECT_EQ(demo.find_table("CHATMESSAGE")->find("2")->get("STATUS"), "RECEIVED");
}

// Every demo contact but the telephone number has a picture file of its own.
TEST(Profile, DemoContactsHaveDistinctPictures) {
  const State demo = load_profile(source_path("sim/profiles/demo.ini"));
  std::set<std::string> pictures;
  for (const auto &user : demo.find_table(kUser)->objects()) {
    // Skips the telephone number, whose handle starts with "+".
    if (user->id[0] == '+') continue;
    const std::string &avatar = user->get("AVATAR");
    SCOPED_TRACE(user->id);
    ASSERT_EQ(avatar, source_path("sim/profiles/avatars/" + user->id + ".png"));
    std::ifstream in(avatar, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), {}};
    // The opening bytes of a PNG file. A missing file reads as empty and fails here as well.
    ASSERT_EQ(image.substr(0, 4), "\x89PNG");
    // insert() reports false for bytes already in the set, so two contacts with copies of one
    // picture fail even though their paths differ.
    EXPECT_TRUE(pictures.insert(image).second);
  }
  // Guards against a loop that passes because it visited too few contacts.
  EXPECT_EQ(pictures.size(), 11u);
}

}  // namespace
}  // namespace sim
