// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy list after the synchronisation with the Skype friend list, and
// the commands of adding, removing, aliasing, permitting and denying.
#include "e2e_support.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "contacts/buddies.h"
#include "contacts/groups.h"
#include "channel/wire_framing.h"

#include <blist.h>
#include <buddyicon.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace {

using Commands = std::vector<std::string>;
using host::contains_in_order;

// The temporary avatar path differs per run; it is not what these tests check.
Commands without_avatar_paths(const Commands &commands) {
  static const std::regex avatar_path(" AVATAR 1 .*");
  Commands out;
  for (const std::string &c : commands) out.push_back(std::regex_replace(c, avatar_path, " AVATAR 1 <file>"));
  return out;
}

// Without the questions about Skype's reports of a group's new members
// ("GET GROUP <n> TYPE", then that group's DISPLAYNAME), which come
// whenever a command changed a group.
Commands without_group_reports(const Commands &commands) {
  Commands out;
  std::vector<std::string> names_to_skip;
  for (const std::string &c : commands) {
    if (c.rfind("GET GROUP ", 0) == 0 && c.size() > 5 && c.compare(c.size() - 5, 5, " TYPE") == 0) {
      names_to_skip.push_back(c.substr(0, c.size() - 4) + "DISPLAYNAME");
      continue;
    }
    const auto skip = std::find(names_to_skip.begin(), names_to_skip.end(), c);
    if (skip != names_to_skip.end()) {
      names_to_skip.erase(skip);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The commands from `first` on (the whole log when it is not there).
Commands from(const Commands &commands, const std::string &first) {
  auto it = std::find(commands.begin(), commands.end(), first);
  return Commands(it == commands.end() ? commands.begin() : it, commands.end());
}

const char *group_of(PurpleAccount *acct, const char *name) {
  PurpleBuddy *buddy = purple_find_buddy(acct, name);
  return buddy != nullptr ? purple_group_get_name(purple_buddy_get_group(buddy)) : "(none)";
}

PurpleGroup *group_named(const char *name) {
  PurpleGroup *group = purple_find_group(name);
  if (group == nullptr) {
    group = purple_group_new(name);
    purple_blist_add_group(group, nullptr);
  }
  return group;
}

// The names of the account's buddies, sorted.
std::vector<std::string> buddy_names(PurpleAccount *acct) {
  std::vector<std::string> names;
  GSList *buddies = purple_find_buddies(acct, nullptr);
  for (GSList *b = buddies; b != nullptr; b = b->next)
    names.push_back(purple_buddy_get_name(static_cast<PurpleBuddy *>(b->data)));
  g_slist_free(buddies);
  std::sort(names.begin(), names.end());
  return names;
}

// The buddy list's groups from top to bottom.
std::vector<std::string> group_order() {
  std::vector<std::string> order;
  for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
       node = purple_blist_node_get_sibling_next(node))
    order.push_back(purple_group_get_name(reinterpret_cast<PurpleGroup *>(node)));
  return order;
}

void add_local_buddy(PurpleAccount *acct, const char *name, const char *group) {
  purple_blist_add_buddy(purple_buddy_new(acct, name, nullptr), nullptr, group_named(group),
                         nullptr);
}

class BuddyListTest : public host::PluginTest {
 protected:
  std::string profile_path() override { return host::write_file(services(), "p.ini", profile()); }
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }

  virtual std::string profile() const {
    return "[profile]\nhandle=testuser\nFULLNAME=Test User\n"
           "[user:alice]\nFULLNAME=Alice A\nDISPLAYNAME=Ally\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:bob]\nFULLNAME=Bob B\nONLINESTATUS=AWAY\nAVATAR=1\n"
           "[user:+15551234]\nONLINESTATUS=SKYPEOUT\nAVATAR=1\n"
           "[user:carol]\nFULLNAME=Carol C\nONLINESTATUS=OFFLINE\nAVATAR=1\n"
           "[group:1]\nDISPLAYNAME=Work Mates\nTYPE=CUSTOM_GROUP\nUSERS=carol\n";
  }

  // An account with buddies listed before it connects, connected and synchronised.
  PurpleAccount *connect_with_buddies(const std::vector<std::pair<const char *, const char *>> &buddies) {
    PurpleAccount *acct = host().new_account("testuser");
    for (const auto &[name, group] : buddies) add_local_buddy(acct, name, group);
    host().connect(acct);
    EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(acct); }, 15000));
    return acct;
  }

  bool wait_for_sync(PurpleAccount *acct, int timeout_ms = 15000) {
    return e2e::synced(host(), acct, timeout_ms);
  }
};

TEST_F(BuddyListTest, SyncMirrorsTheFriendListWithExactlyItsQueries) {
  PurpleAccount *acct = connect_with_buddies(
      {{"alice", "Old Friends"}, {"zed", "Old Friends"}, {"testuser", "Myself"}});
  ASSERT_TRUE(wait_for_sync(acct));

  EXPECT_STREQ(group_of(acct, "alice"), "Old Friends");  // a listed buddy keeps its group
  EXPECT_STREQ(group_of(acct, "bob"), "Skype");
  EXPECT_STREQ(group_of(acct, "+15551234"), "SkypeOut");
  EXPECT_STREQ(group_of(acct, "carol"), "Work Mates");
  EXPECT_EQ(purple_find_buddy(acct, "zed"), nullptr);      // stale, removed
  EXPECT_STREQ(group_of(acct, "testuser"), "Myself");       // the own buddy stays
  EXPECT_STREQ(purple_buddy_get_alias(purple_find_buddy(acct, "alice")), "Ally");
  EXPECT_STREQ(purple_buddy_get_alias(purple_find_buddy(acct, "bob")), "Bob B");
  // The friends and the own buddy, each once, and nothing else.
  EXPECT_EQ(buddy_names(acct), (std::vector<std::string>{"+15551234", "alice", "bob", "carol", "testuser"}));

  // Nothing beyond the queries that mirroring needs, and nothing about zed:
  // the groups once, then each friend's queries in their order, while the
  // waves interleave different friends' queries.
  Commands sync = without_avatar_paths(
      from(e2e::commands_after(host(), sim(), "SEARCH MISSEDCHATMESSAGES"), "SEARCH FRIENDS"));
  // Once every friend is in place, the chats: bookmarks, then missed messages.
  const Commands after(std::find(sync.begin(), sync.end(), "SEARCH BOOKMARKEDCHATS"), sync.end());
  EXPECT_EQ(after, (Commands{"SEARCH BOOKMARKEDCHATS", "SEARCH MISSEDCHATMESSAGES"}));
  sync.resize(sync.size() - after.size());
  const Commands head = {"SEARCH FRIENDS", "SEARCH GROUPS CUSTOM", "GET GROUP 1 USERS",
                         "GET GROUP 1 DISPLAYNAME"};
  ASSERT_GE(sync.size(), head.size());
  EXPECT_EQ(Commands(sync.begin(), sync.begin() + head.size()), head);
  const std::vector<std::pair<std::string, Commands>> per_friend = {
      // Status, alias and icon at once; then what their answers call for.
      {"alice", {"ONLINESTATUS", "DISPLAYNAME", "AVATAR 1 <file>", "MOOD_TEXT"}},
      {"bob", {"ONLINESTATUS", "DISPLAYNAME", "AVATAR 1 <file>", "MOOD_TEXT", "FULLNAME"}},
      {"+15551234", {"ONLINESTATUS", "DISPLAYNAME", "AVATAR 1 <file>", "FULLNAME"}},
      {"carol", {"ONLINESTATUS", "DISPLAYNAME", "AVATAR 1 <file>", "IS_VOICEMAIL_CAPABLE",
                 "FULLNAME", "IS_CF_ACTIVE"}},
      {"testuser", {"ONLINESTATUS", "DISPLAYNAME", "AVATAR 1 <file>", "MOOD_TEXT", "FULLNAME"}},
  };
  std::size_t accounted = head.size();
  for (const auto &[name, queries] : per_friend) {
    const std::string prefix = "GET USER " + name + " ";
    Commands seen;
    for (const std::string &c : sync)
      if (c.rfind(prefix, 0) == 0) seen.push_back(c.substr(prefix.size()));
    EXPECT_EQ(seen, queries) << name;
    accounted += seen.size();
  }
  EXPECT_EQ(sync.size(), accounted) << "commands beyond the friends' queries";
}

// bitlbee makes a new account object at every login and drops the old one,
// its buddies and chats still in the buddy list: whatever the number of
// logins, the list holds one copy of the friends, the new object's.
TEST_F(BuddyListTest, EachLoginThroughANewAccountObjectLeavesOneCopyOfTheList) {
  const auto buddies_of = [](PurpleAccount *acct) {
    GSList *found = purple_find_buddies(acct, nullptr);
    const guint count = g_slist_length(found);
    g_slist_free(found);
    return count;
  };
  const auto all_buddies = [] {
    guint count = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
         node = purple_blist_node_next(node, TRUE))
      if (PURPLE_BLIST_NODE_IS_BUDDY(node)) ++count;
    return count;
  };
  skype_buddy_sync_set_batch_size(1);  // the copies go in several batches
  std::vector<PurpleAccount *> logins;
  for (int login = 0; login < 3; ++login) {
    SCOPED_TRACE(login);
    if (!logins.empty()) {
      host().disconnect(logins.back());
      ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(logins.back()); }));
    }
    PurpleAccount *acct = host().new_account("testuser", false);
    host().connect(acct);
    ASSERT_TRUE(wait_for_sync(acct));
    logins.push_back(acct);
    EXPECT_EQ(buddies_of(acct), 4u);
    for (std::size_t earlier = 0; earlier + 1 < logins.size(); ++earlier)
      EXPECT_EQ(buddies_of(logins[earlier]), 0u);
    EXPECT_EQ(all_buddies(), 4u);
    EXPECT_STREQ(group_of(acct, "carol"), "Work Mates");
  }
}

// Skype's groups are mirrored in Skype's order, and buddies follow the group
// changes made in Skype while the host was not running, without a command
// going back to Skype.
class GroupChangesTest : public BuddyListTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:dan]\nONLINESTATUS=ONLINE\n[user:erin]\nONLINESTATUS=ONLINE\n"
           "[user:finn]\nONLINESTATUS=ONLINE\n[user:gus]\nONLINESTATUS=ONLINE\n"
           "[group:1]\nDISPLAYNAME=Zeta\nTYPE=CUSTOM_GROUP\nUSERS=dan, gus\n"
           "[group:2]\nDISPLAYNAME=Alpha\nTYPE=CUSTOM_GROUP\nUSERS=finn, gus\n"
           "[group:3]\nDISPLAYNAME=Empty\nTYPE=CUSTOM_GROUP\nUSERS=\n";
  }
};

TEST_F(GroupChangesTest, BuddiesGoToTheirCurrentSkypeGroupInSkypeOrder) {
  // dan moved from Alpha to Zeta; erin left Zeta; the user keeps finn elsewhere.
  PurpleAccount *acct = connect_with_buddies({{"dan", "Alpha"}, {"erin", "Zeta"}});
  ASSERT_TRUE(wait_for_sync(acct));
  EXPECT_STREQ(group_of(acct, "dan"), "Zeta");
  EXPECT_STREQ(group_of(acct, "erin"), "Skype");
  EXPECT_STREQ(group_of(acct, "finn"), "Alpha");
  EXPECT_STREQ(group_of(acct, "gus"), "Zeta");  // the first of its groups in Skype's order
  EXPECT_EQ(purple_find_group("Empty"), nullptr);  // no buddy goes there

  // Alpha and Zeta existed before the login; Skype came with erin's move.
  EXPECT_EQ(group_order(), (std::vector<std::string>{"Zeta", "Alpha", "Skype"}));

  ASSERT_TRUE(e2e::quiet(host(), sim()));
  for (const std::string &c : sim().received_commands()) {
    EXPECT_NE(c.rfind("ALTER GROUP", 0), 0u) << c;
    EXPECT_NE(c.rfind("GET GROUP 0", 0), 0u) << c;
  }
}

TEST_F(GroupChangesTest, NewGroupsFollowSkypeOrderAfterTheExistingOnes) {
  PurpleAccount *acct = connect_with_buddies({{"testuser", "Myself"}});
  ASSERT_TRUE(wait_for_sync(acct));
  EXPECT_STREQ(group_of(acct, "erin"), "Skype");
  EXPECT_EQ(group_order(), (std::vector<std::string>{"Myself", "Zeta", "Alpha", "Skype"}));
}

class RefusedFriendList : public BuddyListTest {};

TEST_F(RefusedFriendList, AnErrorChangesNothing) {
  sim().error_for("SEARCH FRIENDS");
  PurpleAccount *acct = connect_with_buddies({{"zed", "Old Friends"}});
  // The synchronisation ends there, the account connected.
  ASSERT_TRUE(wait_for_sync(acct));
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "SEARCH FRIENDS"));
  EXPECT_STREQ(group_of(acct, "zed"), "Old Friends");
  EXPECT_EQ(purple_find_buddy(acct, "alice"), nullptr);
}

class MessyFriendList : public BuddyListTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:dora]\nONLINESTATUS=ONLINE\nBUDDYSTATUS=1\n"
           "[user:eve]\nONLINESTATUS=ONLINE\nBUDDYSTATUS=1\n";
  }

  // Runs a synchronisation that gets `reply` to "SEARCH FRIENDS", sent by hand.
  void sync_with_reply(PurpleAccount *acct, const std::string &reply) {
    sim().no_reply_for("SEARCH FRIENDS");
    sim().clear_log();
    host().clear_events();
    skype_messaging_set_next_number(7000);
    std::thread answer([socket = services().control_socket(), reply] {
      sim::ControlClient control(socket);
      for (int i = 0; i < 500; ++i) {
        if (e2e::contains(control.received_commands(), "SEARCH FRIENDS")) {
          control.inject("#7000 " + reply);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    skype_set_buddies(acct);
    answer.join();
    host().run_until([] { return !skype_buddy_sync_active(); });
    e2e::settle(host());  // the answers to queries sent without waiting
  }

  static int buddies_named(PurpleAccount *acct, const char *name) {
    GSList *buddies = purple_find_buddies(acct, name);
    const int n = static_cast<int>(g_slist_length(buddies));
    g_slist_free(buddies);
    return n;
  }
};

// Stray spaces, empty entries and a name listed twice: one buddy per name, queried once.
TEST_F(MessyFriendList, EachNameBecomesOneBuddy) {
  PurpleAccount *acct = connect_with_buddies({{"testuser", "Myself"}});
  ASSERT_TRUE(wait_for_sync(acct));
  sync_with_reply(acct, "USERS  dora , , dora, eve, ");
  EXPECT_EQ(buddies_named(acct, "dora"), 1);
  EXPECT_STREQ(group_of(acct, "eve"), "Skype");
  const Commands commands = sim().received_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "GET USER dora ONLINESTATUS"), 1);
  EXPECT_EQ(buddy_names(acct), (std::vector<std::string>{"dora", "eve", "testuser"}));

  // No list at all changes nothing; an empty list keeps only the own buddy.
  sync_with_reply(acct, "USERS");
  EXPECT_EQ(buddies_named(acct, "dora"), 1);
  sync_with_reply(acct, "USERS ");
  EXPECT_EQ(purple_find_buddy(acct, "dora"), nullptr);
  EXPECT_EQ(purple_find_buddy(acct, "eve"), nullptr);
  EXPECT_STREQ(group_of(acct, "testuser"), "Myself");
}

// A friend list longer than any notification (a hundred thousand names run
// past a megabyte) is read; one longer than the channel takes at all ends
// its request, and the user hears why, with the account connected: asking
// again would only bring the same answer.
TEST_F(BuddyListTest, ALongFriendListIsReadAndOneTooLongIsTold) {
  struct Case {
    const char *name;
    std::size_t bytes;            // the length of Skype's answer
    std::vector<std::string> buddies;
    std::string notice;           // the error notice, "" for none
  };
  // The padding goes after the last name of the list (carol's), so no
  // buddy is made of it. The account logs in again for the second case: the
  // list it has stays as it is.
  const Case cases[] = {
      {"a megabyte and a half", 1500000, {"+15551234", "alice", "bob"}, ""},
      {"past the channel's limit", skype_wire::kMaxReplyLength + 1, {"+15551234", "alice", "bob"},
       "error|Buddy List|Could not read your Skype contacts|Skype's answer was too long."},
  };
  host().reconnect_after_errors(50);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host().clear_events();
    sim().clear_rules();
    sim().pad_answers("SEARCH FRIENDS", c.bytes);
    PurpleAccount *acct = connect_with_buddies({});
    ASSERT_TRUE(wait_for_sync(acct, 60000 * e2e::kSlowdown)) << host().dump_events();
    e2e::settle(host());
    EXPECT_EQ(buddy_names(acct), c.buddies);
    EXPECT_EQ(host().texts("notify"), c.notice.empty() ? Commands{} : Commands{c.notice});
    EXPECT_TRUE(purple_account_is_connected(acct));
    EXPECT_EQ(host().texts("conn_error"), Commands{});
    EXPECT_EQ(host().texts("reconnect"), Commands{});
    host().disconnect(acct);
    ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct) == nullptr; }));
  }
}

// The sanitizers' builds sync fewer, in the same time.
constexpr int kManyFriends = 10000 / e2e::kSlowdown;

class ManyFriends : public BuddyListTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n[generate]\nfriends=" + std::to_string(kManyFriends) +
           "\n";
  }
};

// Every friend arrives with its alias: no reply of the long run is lost.
TEST_F(ManyFriends, TenThousandFriendsAllArrive) {
  PurpleAccount *acct = connect_with_buddies({});
  ASSERT_TRUE(wait_for_sync(acct, 110000));
  GSList *buddies = purple_find_buddies(acct, nullptr);
  EXPECT_EQ(g_slist_length(buddies), static_cast<guint>(kManyFriends));
  std::vector<std::string> without_alias;
  for (GSList *b = buddies; b != nullptr; b = b->next) {
    auto *buddy = static_cast<PurpleBuddy *>(b->data);
    const std::string name = purple_buddy_get_name(buddy);
    if (purple_buddy_get_alias(buddy) != "User " + name.substr(4)) without_alias.push_back(name);
  }
  g_slist_free(buddies);
  EXPECT_EQ(without_alias, std::vector<std::string>{});
  // As many buddies as friends, and none missing: each friend once.
  const std::vector<std::string> names = buddy_names(acct);
  const int width = std::max<int>(4, static_cast<int>(std::to_string(kManyFriends).size()));
  std::vector<std::string> missing;
  for (int i = 1; i <= kManyFriends; ++i) {
    GCharPtr name(g_strdup_printf("user%0*d", width, i));
    if (!std::binary_search(names.begin(), names.end(), std::string(name.get())))
      missing.push_back(name.get());
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

class VanishingClient : public BuddyListTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n[generate]\nfriends=2000\n";
  }
};

// The client goes away while the main loop is busy with the synchronisation:
// the remaining queries fail fast and the connection reports the loss.
TEST_F(VanishingClient, MidSyncLossEndsInAConnectionError) {
  std::atomic<bool> vanished{false};
  const std::string socket = services().control_socket();
  std::thread killer([&] {
    sim::ControlClient control(socket);
    for (int i = 0; i < 3000 && !vanished; ++i) {
      const Commands seen = control.received_commands();
      if (std::count_if(seen.begin(), seen.end(),
                        [](const std::string &c) { return c.rfind("GET USER", 0) == 0; }) > 200) {
        control.vanish();
        vanished = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  connect_with_buddies({});
  const bool errored = host().run_until([&] { return !host().texts("conn_error").empty(); }, 60000);
  killer.join();
  ASSERT_TRUE(vanished);
  EXPECT_TRUE(errored);
}

class BuddyManagement : public BuddyListTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:alice]\nFULLNAME=Alice A\nONLINESTATUS=ONLINE\n"
           "[user:frank]\nFULLNAME=Frank F\nDISPLAYNAME=Frankie\nONLINESTATUS=AWAY\nMOOD_TEXT=Busy\n"
           "BUDDYSTATUS=1\nAVATAR=1\n"
           "[user:ghost]\nONLINESTATUS=UNKNOWN\nBUDDYSTATUS=1\n"
           "[group:1]\nDISPLAYNAME=Pals\nTYPE=CUSTOM_GROUP\nUSERS=alice\n";
  }

  PurpleAccount *acct_ = nullptr;
  PurpleConnection *gc_ = nullptr;

  void connect_and_clear() {
    acct_ = connect_with_buddies({});
    ASSERT_TRUE(wait_for_sync(acct_));
    gc_ = purple_account_get_connection(acct_);
    ASSERT_TRUE(e2e::quiet(host(), sim()));  // what the synchronisation started
    sim().clear_log();
  }

  Commands commands_until(const std::string &last) {
    return e2e::commands_after(host(), sim(), last);
  }
};

// After the commands that add the contact, its status, mood and icon come
// from Skype: the contact may be online there already.
TEST_F(BuddyManagement, AddingIntoAGroupAsksAddsGroupsAuthorisesUnblocksThenRefreshes) {
  connect_and_clear();
  PurpleBuddy *frank = purple_buddy_new(acct_, "frank", nullptr);
  purple_blist_add_buddy(frank, nullptr, group_named("Pals"), nullptr);
  skype_add_buddy(gc_, frank, purple_buddy_get_group(frank));
  Commands seen = commands_until("GET USER frank MOOD_TEXT");
  for (std::string &command : seen)
    if (command.rfind("GET USER frank AVATAR 1 ", 0) == 0) command = "GET USER frank AVATAR 1 <file>";
  const Commands expected = {
      "GET USER frank ONLINESTATUS", "GET USER frank BUDDYSTATUS",
      "SET USER frank BUDDYSTATUS 2 Please authorize me so I can add you to my buddy list.",
      "GET USER frank DISPLAYNAME",
      "SEARCH GROUPS CUSTOM", "GET GROUP 1 DISPLAYNAME", "ALTER GROUP 1 ADDUSER frank",
      "SET USER frank ISAUTHORIZED TRUE", "SET USER frank ISBLOCKED FALSE",
      "GET USER frank ONLINESTATUS", "GET USER frank MOOD_TEXT", "GET USER frank AVATAR 1 <file>",
  };
  EXPECT_EQ(without_group_reports(seen), expected);
  EXPECT_STREQ(purple_buddy_get_alias(frank), "Frankie");
  EXPECT_STREQ(purple_status_get_id(purple_presence_get_active_status(purple_buddy_get_presence(frank))),
               "away");
  ASSERT_TRUE(host().run_until([&] { return purple_buddy_get_protocol_data(frank) != nullptr; }));
  EXPECT_STREQ(static_cast<const char *>(purple_buddy_get_protocol_data(frank)), "Busy");
  // The icon's answer comes after the mood's.
  EXPECT_TRUE(host().run_until([&] { return purple_buddy_get_icon(frank) != nullptr; }));
}

TEST_F(BuddyManagement, AddingWithALocalAliasSkipsTheAliasQuery) {
  connect_and_clear();
  PurpleBuddy *frank = purple_buddy_new(acct_, "frank", "my frank");
  purple_blist_add_buddy(frank, nullptr, group_named("Pals"), nullptr);
  skype_add_buddy(gc_, frank, nullptr);
  const Commands seen = commands_until("GET USER frank MOOD_TEXT");
  EXPECT_FALSE(e2e::contains(seen, "GET USER frank DISPLAYNAME"));
  EXPECT_TRUE(contains_in_order(seen, {"SET USER frank BUDDYSTATUS 2 Please authorize me so I can add you to my buddy list.",
                                       "SET USER frank ISAUTHORIZED TRUE", "SET USER frank ISBLOCKED FALSE",
                                       "GET USER frank ONLINESTATUS"}))
      << testing::PrintToString(seen);
}

TEST_F(BuddyManagement, AddingAnUnknownUserLeavesNoBuddyAndShowsTheError) {
  connect_and_clear();
  PurpleBuddy *ghost = purple_buddy_new(acct_, "ghost", nullptr);
  purple_blist_add_buddy(ghost, nullptr, group_named("Pals"), nullptr);
  skype_add_buddy(gc_, ghost, purple_buddy_get_group(ghost));
  // Gone once Skype has said it knows no such user.
  ASSERT_TRUE(host().run_until([&] { return purple_find_buddy(acct_, "ghost") == nullptr; }));
  EXPECT_TRUE(e2e::contains(host().texts("notify"),
                            "error|Error|User does not exist|The user does not exist in Skype"));
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(e2e::commands_but_pings(sim()),
            (Commands{"GET USER ghost ONLINESTATUS", "GET USER ghost BUDDYSTATUS"}));
}

TEST_F(BuddyManagement, ANameThatIsNoSkypeNameSendsNothing) {
  connect_and_clear();
  // Through a command it would also block alice.
  const char *crafted = "alice ISBLOCKED TRUE";
  PurpleBuddy *fake = purple_buddy_new(acct_, crafted, nullptr);
  purple_blist_add_buddy(fake, nullptr, group_named("Pals"), nullptr);
  skype_add_buddy(gc_, fake, purple_buddy_get_group(fake));
  EXPECT_EQ(purple_find_buddy(acct_, crafted), nullptr);
  EXPECT_TRUE(e2e::contains(host().texts("notify"),
                            "error|Error|User does not exist|The user does not exist in Skype"));
  skype_add_permit(gc_, crafted);
  skype_rem_deny(gc_, "alice\nSET USER bob ISBLOCKED TRUE");
  skype_alias_buddy(gc_, crafted, "x");
  skype_group_buddy(gc_, crafted, nullptr, "Pals");
  skype_add_permit(gc_, "alice");  // a valid name still goes out
  EXPECT_EQ(commands_until("SET USER alice ISAUTHORIZED TRUE"),
            Commands{"SET USER alice ISAUTHORIZED TRUE"});
}

TEST_F(BuddyManagement, RemoveAliasPermitAndDenyCommandsInOrder) {
  connect_and_clear();
  PurpleBuddy *alice = purple_find_buddy(acct_, "alice");
  ASSERT_NE(alice, nullptr);
  skype_remove_buddy(gc_, alice, purple_buddy_get_group(alice));
  skype_alias_buddy(gc_, "alice", "Queen of Hearts");
  skype_alias_buddy(gc_, "alice", nullptr);
  skype_add_permit(gc_, "alice");
  skype_rem_permit(gc_, "alice");
  skype_add_deny(gc_, "alice");
  skype_rem_deny(gc_, "alice");
  const Commands expected = {
      "SET USER alice BUDDYSTATUS 1",          "SET USER alice DISPLAYNAME Queen of Hearts",
      "SET USER alice DISPLAYNAME ",           "SET USER alice ISAUTHORIZED TRUE",
      "SET USER alice ISAUTHORIZED FALSE",     "SET USER alice ISBLOCKED TRUE",
      "SET USER alice ISBLOCKED FALSE",
  };
  // Skype's report of the group that lost alice is looked at too.
  Commands sent = commands_until("SET USER alice ISBLOCKED FALSE");
  sent.erase(std::remove_if(sent.begin(), sent.end(),
                            [](const std::string &c) {
                              return c.rfind("GET GROUP ", 0) == 0 || c.rfind("SEARCH GROUPS", 0) == 0;
                            }),
             sent.end());
  EXPECT_EQ(sent, expected);
}

// A host that puts a contact into another group adds it again (bitlbee):
// the contact goes into the group and is refreshed, but is not asked for
// authorisation again, nor are its authorisation and blocking touched.
TEST_F(BuddyManagement, AddingAContactAgainOnlyPutsItIntoTheGroup) {
  connect_and_clear();
  PurpleBuddy *alice = purple_find_buddy(acct_, "alice");
  ASSERT_NE(alice, nullptr);
  for (int time = 0; time < 2; ++time) {
    sim().clear_log();
    purple_blist_add_buddy(alice, nullptr, group_named(time == 0 ? "Team" : "Pals"), nullptr);
    skype_add_buddy(gc_, alice, purple_buddy_get_group(alice));
    commands_until("GET USER alice ONLINESTATUS");
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    const Commands seen = e2e::commands_but_pings(sim());
    EXPECT_TRUE(contains_in_order(seen, {"GET USER alice ONLINESTATUS", "GET USER alice BUDDYSTATUS"}))
        << testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string &c) {
      return c.rfind("ALTER GROUP ", 0) == 0 && e2e::ends_with(c, " ADDUSER alice");
    })) << testing::PrintToString(seen);
    for (const std::string &c : seen)
      EXPECT_EQ(c.find("SET USER alice"), std::string::npos) << c;
  }
}

}  // namespace

namespace {

// libpurple rewrites its saved buddy list (blist.xml) a few seconds after it
// is told of a change, and it is told at every alias, group, setting and icon
// set, changed or not. The buddy list UI ops' save requests are counted here,
// by the node they name.
std::vector<std::string> *saved_nodes = nullptr;
void (*real_save_node)(PurpleBlistNode *) = nullptr;
void (*real_remove_node)(PurpleBlistNode *) = nullptr;

std::string node_name(PurpleBlistNode *node) {
  if (PURPLE_BLIST_NODE_IS_BUDDY(node)) return purple_buddy_get_name(PURPLE_BUDDY(node));
  if (PURPLE_BLIST_NODE_IS_GROUP(node)) return std::string("group ") + purple_group_get_name(PURPLE_GROUP(node));
  return PURPLE_BLIST_NODE_IS_CONTACT(node) ? "a contact" : "a chat";
}

void counted_save_node(PurpleBlistNode *node) {
  if (saved_nodes != nullptr) saved_nodes->push_back(node_name(node));
  real_save_node(node);
}

void counted_remove_node(PurpleBlistNode *node) {
  if (saved_nodes != nullptr) saved_nodes->push_back("removed " + node_name(node));
  real_remove_node(node);
}

class SavedListTest : public BuddyListTest {
 protected:
  // dave has no picture and only a full name.
  std::string profile() const override {
    return BuddyListTest::profile() + "[user:dave]\nFULLNAME=Dave D\nONLINESTATUS=ONLINE\n";
  }
  void SetUp() override {
    BuddyListTest::SetUp();
    PurpleBlistUiOps *ops = purple_blist_get_ui_ops();
    ASSERT_NE(ops, nullptr);
    real_save_node = ops->save_node;
    real_remove_node = ops->remove_node;
    ops->save_node = counted_save_node;
    ops->remove_node = counted_remove_node;
    saved_nodes = &saves_;
  }
  void TearDown() override {
    saved_nodes = nullptr;
    BuddyListTest::TearDown();
  }
  // Logs the account out and in again, counting the save requests of the new
  // login from its start until every answer is in. `while_out` runs in between.
  void log_in_again(PurpleAccount *acct, const std::function<void()> &while_out = {}) {
    host().disconnect(acct);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
    if (while_out) while_out();
    saves_.clear();
    host().connect(acct);
    ASSERT_TRUE(wait_for_sync(acct));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
  }
  std::vector<std::string> saves_;
};

// A login whose list is as Skype has it sets nothing again (no alias, group,
// icon or removal), so libpurple has nothing to rewrite; what changed in
// Skype meanwhile is set, and only that.
TEST_F(SavedListTest, ALoginSetsOnlyWhatChangedSinceTheLastOne) {
  PurpleAccount *acct = connect_with_buddies({});
  ASSERT_TRUE(wait_for_sync(acct));
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_FALSE(saves_.empty());  // the first login adds every friend
  ASSERT_NE(purple_buddy_icons_get_checksum_for_user(purple_find_buddy(acct, "alice")), nullptr);

  log_in_again(acct);
  EXPECT_EQ(saves_, std::vector<std::string>{});
  // Nothing was lost by not setting it again.
  for (const auto &[name, alias] : std::vector<std::pair<const char *, const char *>>{
           {"alice", "Ally"}, {"bob", "Bob B"}, {"dave", "Dave D"}}) {
    PurpleBuddy *buddy = purple_find_buddy(acct, name);
    ASSERT_NE(buddy, nullptr) << name;
    EXPECT_STREQ(purple_buddy_get_alias(buddy), alias) << name;
  }
  EXPECT_NE(purple_buddy_icons_find(acct, "alice"), nullptr);
  EXPECT_EQ(purple_buddy_icons_find(acct, "dave"), nullptr);
  EXPECT_STREQ(group_of(acct, "carol"), "Work Mates");

  log_in_again(acct, [&] { sim().console("displayname bob Bobby"); });
  EXPECT_EQ(saves_, std::vector<std::string>{"bob"});
  EXPECT_STREQ(purple_buddy_get_alias(purple_find_buddy(acct, "bob")), "Bobby");
}

}  // namespace
