// SPDX-License-Identifier: GPL-2.0-or-later
// Skype contact groups: lookups and the commands of moving a buddy,
// creating, renaming and deleting groups.
#include "e2e_support.h"
#include "channel/glib_ptr.h"
#include "contacts/groups.h"

#include <blist.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using Commands = std::vector<std::string>;

class GroupsTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(
        services(), "p.ini",
        "[profile]\nhandle=testuser\n"
        "[user:alice]\nONLINESTATUS=ONLINE\n"
        "[group:1]\nDISPLAYNAME=Friends\nTYPE=CUSTOM_GROUP\nUSERS=alice\n"
        "[group:2]\nDISPLAYNAME=Work\nTYPE=CUSTOM_GROUP\nUSERS=\n"
        "[group:3]\nDISPLAYNAME=Work\nTYPE=CUSTOM_GROUP\nUSERS=alice\n"
        "[group:4]\nDISPLAYNAME=Two Words\nTYPE=CUSTOM_GROUP\nUSERS=\n"
        "[group:5]\nDISPLAYNAME=Spare\nTYPE=CUSTOM_GROUP\nUSERS=\n");
  }
  PurpleConnection *gc_ = nullptr;
  int friends() const override { return 1; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    gc_ = purple_account_get_connection(acct_);
  }

  Commands commands() { return sim().received_commands(); }

  // The number of the first Skype group of this name (0: none), once Skype
  // has answered; -1 when no answer came.
  int group_number(const std::string &name) {
    int number = -1;
    skype_find_group_with_name_then(gc_, name, [&number](int n) { number = n; });
    if (!host().run_until([&] { return number != -1; }, 15000)) skype_requests_cancel_owner(gc_);
    return number;
  }
  // The name of the first Skype group that lists the buddy ("": none), as a
  // new buddy is placed; "(no answer)" when none came.
  std::string group_for(const std::string &buddy) {
    std::optional<std::string> name;
    skype_group_for_new_buddy_then(gc_, buddy, [&name](const std::string &n) { name = n; });
    if (!host().run_until([&] { return name.has_value(); }, 15000)) {
      skype_requests_cancel_owner(gc_);
      return "(no answer)";
    }
    return *name;
  }
};

TEST_F(GroupsTest, LookupsMatchWholeNamesExactlyFirstGroupFirst) {
  EXPECT_EQ(group_number("Work"), 2);  // 3 has the same name, 2 comes first
  EXPECT_EQ(group_number("work"), 0);
  EXPECT_EQ(group_number("Two Words"), 4);
  EXPECT_EQ(group_number("Two"), 0);
  EXPECT_EQ(group_for("alice"), "Friends");  // 3 lists alice too, 1 comes first
  EXPECT_EQ(group_for("nobody"), "");
}

TEST_F(GroupsTest, MovingAddsToTheNewGroupThenRemovesFromTheOld) {
  skype_group_buddy(gc_, "alice", "Friends", "Work");
  const Commands expected = {
      "SEARCH GROUPS CUSTOM", "GET GROUP 1 DISPLAYNAME", "GET GROUP 2 DISPLAYNAME",
      "ALTER GROUP 2 ADDUSER alice",
      "SEARCH GROUPS CUSTOM", "GET GROUP 1 DISPLAYNAME",
      "ALTER GROUP 1 REMOVEUSER alice",
  };
  // Skype reports both groups' new members, which are looked at too: each
  // group's type, then its name.
  Commands moves;
  std::vector<std::string> reports;
  int reported = 0;
  const auto sorted = [&] {
    moves.clear();
    reports.clear();
    reported = 0;
    for (const std::string &command : commands()) {
      if (command == "PING") continue;
      if (e2e::ends_with(command, " TYPE")) {
        reports.push_back(command.substr(0, command.size() - 4) + "DISPLAYNAME");
        ++reported;
        continue;
      }
      const auto report = std::find(reports.begin(), reports.end(), command);
      if (report != reports.end()) {
        reports.erase(report);
        continue;
      }
      moves.push_back(command);
    }
    return reported == 2 && reports.empty() && moves.size() >= expected.size();
  };
  EXPECT_TRUE(host().run_until(sorted)) << testing::PrintToString(commands());
  EXPECT_EQ(moves, expected);
}

TEST_F(GroupsTest, MovingIntoAMissingGroupCreatesItFirst) {
  skype_group_buddy(gc_, "alice", nullptr, "Brand New");
  const Commands seen = e2e::commands_after(host(), sim(), "CREATE GROUP Brand New");
  ASSERT_TRUE(e2e::contains(seen, "CREATE GROUP Brand New"));
  e2e::settle(host());  // the notification of the new group
  const int created = group_number("Brand New");
  ASSERT_GT(created, 0);
  const std::string add = "ALTER GROUP " + std::to_string(created) + " ADDUSER alice";
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), add), add));
}

TEST_F(GroupsTest, RenameSendsTheNewNameOrPutsTheOldOneBack) {
  PurpleGroup *friends = purple_find_group("Friends");
  ASSERT_NE(friends, nullptr);
  purple_blist_rename_group(friends, "Pals");
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "SET GROUP 1 DISPLAYNAME Pals"),
                            "SET GROUP 1 DISPLAYNAME Pals"));

  // A libpurple group without a Skype counterpart, made after one of the same
  // name was removed: that removal does not make the rename a merge.
  PurpleGroup *removed = purple_group_new("Local Only");
  purple_blist_add_group(removed, nullptr);
  purple_blist_remove_group(removed);
  ASSERT_TRUE(e2e::settle(host()));
  PurpleGroup *local = purple_group_new("Local Only");
  purple_blist_add_group(local, nullptr);
  purple_blist_add_buddy(purple_buddy_new(acct_, "zoe", nullptr), nullptr, local, nullptr);
  sim().clear_log();
  purple_blist_rename_group(local, "Renamed");
  // Put back once Skype has said it has no such group.
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_STREQ(purple_group_get_name(local), "Local Only");
  EXPECT_EQ(purple_find_group("Local Only"), local);  // still found by the name it shows
  EXPECT_EQ(purple_find_group("Renamed"), nullptr);
  for (const std::string &c : commands()) EXPECT_EQ(c.rfind("SET GROUP", 0), std::string::npos) << c;
}

// Renaming a group onto the name of an existing group merges the two in
// libpurple: the old group is gone and its buddies are in the existing one;
// in Skype the old group, where Skype has one, is deleted. Once Skype has
// answered everything, the existing group still has its name, here and in
// Skype, whether or not it held buddies before: a group Skype lacks is not
// put back on it, nor does a rename that Skype refuses take the old name back.
TEST_F(GroupsTest, ARenameOntoAnExistingGroupMergesAndRenamesNothing) {
  struct Case {
    const char *old_name;
    int old_number;  // its Skype group, 0 for none
    const char *existing;
    int existing_number;
  };
  const Case cases[] = {
      {"Local Only", 0, "Friends", 1},  // Friends holds alice
      {"Local Too", 0, "Work", 2},      // Work holds no buddy
      {"Two Words", 4, "Friends", 1},
      {"Spare", 5, "Work", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.old_name);
    // Skype would take a rename of the existing group; of the old one it refuses any.
    sim().clear_rules();
    if (c.old_number != 0) sim().error_for("SET GROUP *");
    PurpleGroup *existing = purple_find_group(c.existing);
    if (existing == nullptr) {
      existing = purple_group_new(c.existing);
      purple_blist_add_group(existing, nullptr);
    }
    PurpleGroup *old = purple_group_new(c.old_name);
    purple_blist_add_group(old, nullptr);
    purple_blist_add_buddy(purple_buddy_new(acct_, "zoe", nullptr), nullptr, old, nullptr);
    sim().clear_log();
    host().clear_events();
    purple_blist_rename_group(old, c.existing);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(purple_find_group(c.existing), existing);
    EXPECT_STREQ(purple_group_get_name(existing), c.existing);
    EXPECT_EQ(purple_find_group(c.old_name), nullptr);
    PurpleBuddy *zoe = purple_find_buddy(acct_, "zoe");
    ASSERT_NE(zoe, nullptr);
    EXPECT_EQ(purple_buddy_get_group(zoe), existing);
    const Commands sent = commands();
    for (const std::string &command : sent) EXPECT_NE(command.rfind("SET GROUP", 0), 0u) << command;
    EXPECT_EQ(c.old_number != 0, e2e::contains(sent, "DELETE GROUP " + std::to_string(c.old_number)));
    EXPECT_EQ(host().texts("notify"), std::vector<std::string>{});
    EXPECT_EQ(group_number(c.existing), c.existing_number);
    EXPECT_EQ(group_number(c.old_name), 0);
    purple_blist_remove_buddy(zoe);
  }
  EXPECT_EQ(purple_buddy_get_group(purple_find_buddy(acct_, "alice")), purple_find_group("Friends"));
}

TEST_F(GroupsTest, RemovingSendsDeleteWithTheNumberAndNothingForAGroupSkypeLacks) {
  PurpleGroup *mirrored = purple_group_new("Two Words");
  PurpleGroup *local = purple_group_new("Local Only");
  purple_blist_add_group(mirrored, nullptr);
  purple_blist_add_group(local, nullptr);
  skype_remove_group(gc_, local);
  // The search for it has asked for every group's name; its answer is in
  // once a later command's is.
  ASSERT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "GET GROUP 4 DISPLAYNAME"),
                            "GET GROUP 4 DISPLAYNAME"));
  e2e::settle(host());
  skype_remove_group(gc_, mirrored);
  const Commands seen = e2e::commands_after(host(), sim(), "DELETE GROUP 4");
  EXPECT_TRUE(e2e::contains(seen, "DELETE GROUP 4"));
  e2e::settle(host());
  for (const std::string &c : commands())
    EXPECT_TRUE(c.rfind("DELETE GROUP", 0) != 0 || c == "DELETE GROUP 4") << c;
}

// A change of groups that Skype refuses says why, and goes no further: a
// buddy that did not get into its new group is not taken out of its old
// one, and a refused rename is undone.
TEST_F(GroupsTest, RefusedGroupChangesSayWhyAndGoNoFurther) {
  struct Case {
    const char *refused;
    void (*act)(PurpleConnection *);
    const char *notice;
    const char *never_sent;  // nullptr: nothing to check
  };
  const Case cases[] = {
      {"ALTER GROUP 2 ADDUSER alice", [](PurpleConnection *gc) { skype_group_buddy(gc, "alice", "Friends", "Work"); },
       "Could not add alice to the group Work", "ALTER GROUP 1 REMOVEUSER alice"},
      {"CREATE GROUP Brand New", [](PurpleConnection *gc) { skype_group_buddy(gc, "alice", "Friends", "Brand New"); },
       "Could not create the group Brand New", "ALTER GROUP 1 REMOVEUSER alice"},
      {"SET GROUP 1 DISPLAYNAME Pals", [](PurpleConnection *) { purple_blist_rename_group(purple_find_group("Friends"), "Pals"); },
       "Could not rename the group Friends", nullptr},
      // Skype reports alice in Two Words then, and she moves there.
      {"ALTER GROUP 1 REMOVEUSER alice", [](PurpleConnection *gc) { skype_group_buddy(gc, "alice", "Friends", "Two Words"); },
       "Could not remove alice from the group Friends", nullptr},
      {"DELETE GROUP 2", [](PurpleConnection *gc) {
         PurpleGroup *work = purple_group_new("Work");
         purple_blist_add_group(work, nullptr);
         skype_remove_group(gc, work);
       },
       "Could not delete the group Work", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refused);
    host().clear_events();
    sim().clear_rules();
    sim().clear_log();
    sim().error_for(c.refused);
    c.act(gc_);
    const std::string notice =
        std::string("error|Groups|") + c.notice + "|Skype said: simulated error (error 9901)";
    EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("notify"), notice); }))
        << host().dump_events();
    // A search through every group, begun now, ends after what the refused
    // step could still have led to.
    EXPECT_EQ(group_number("None Such"), 0);
    if (c.never_sent != nullptr) {
      EXPECT_FALSE(e2e::contains(commands(), c.never_sent));
    }
  }
  // The refused rename put the old name back.
  EXPECT_NE(purple_find_group("Friends"), nullptr);
  EXPECT_EQ(purple_find_group("Pals"), nullptr);
}

// The user changes a group's members in Skype's own window: the buddies
// move as the synchronisation would place them, and nothing goes back to
// Skype.
class GroupChangesTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "changes.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\n[user:bob]\nONLINESTATUS=ONLINE\n"
                            "[user:carol]\nONLINESTATUS=ONLINE\n[user:+4477]\nONLINESTATUS=SKYPEOUT\n"
                            "[group:1]\nDISPLAYNAME=Friends\nUSERS=alice, bob\n"
                            "[group:2]\nDISPLAYNAME=Work\nUSERS=bob\n"
                            "[group:9]\nDISPLAYNAME=All Friends\nTYPE=ALL_FRIENDS\nUSERS=\n");
  }
  int friends() const override { return 4; }
  std::string group_of(const char *name) {
    PurpleBuddy *buddy = purple_find_buddy(acct_, name);
    return buddy != nullptr ? purple_group_get_name(purple_buddy_get_group(buddy)) : "(none)";
  }
};

TEST_F(GroupChangesTest, BuddiesFollowTheChangedGroups) {
  ASSERT_EQ(group_of("alice"), "Friends");
  ASSERT_EQ(group_of("bob"), "Friends");  // its first group
  ASSERT_EQ(group_of("carol"), "Skype");
  struct Case {
    const char *change;  // a console command
    const char *alice, *bob, *carol, *phone;
  };
  const Case cases[] = {
      {"groupadd 1 carol", "Friends", "Friends", "Friends", "SkypeOut"},
      {"groupremove 1 carol", "Friends", "Friends", "Skype", "SkypeOut"},
      // Out of its first group, into the next one that lists it.
      {"groupremove 1 bob", "Friends", "Work", "Skype", "SkypeOut"},
      {"groupadd 2 +4477", "Friends", "Work", "Skype", "Work"},
      {"groupremove 2 +4477", "Friends", "Work", "Skype", "SkypeOut"},
      // A group that is no custom one has no libpurple group.
      {"groupadd 9 alice", "Friends", "Work", "Skype", "SkypeOut"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    sim().console(c.change);
    const auto placed = [&] {
      return group_of("alice") == c.alice && group_of("bob") == c.bob &&
             group_of("carol") == c.carol && group_of("+4477") == c.phone;
    };
    EXPECT_TRUE(host().run_until(placed));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_TRUE(placed()) << group_of("alice") << " " << group_of("bob") << " "
                          << group_of("carol") << " " << group_of("+4477");
  }
  for (const std::string &command : sim().received_commands())
    EXPECT_NE(command.rfind("ALTER GROUP", 0), 0u) << command;
  EXPECT_EQ(purple_find_group("All Friends"), nullptr);
}

}  // namespace
