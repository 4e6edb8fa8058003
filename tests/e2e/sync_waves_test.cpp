// SPDX-License-Identifier: GPL-2.0-or-later
// The synchronisation in waves, and a client that stops answering: at
// login, during the synchronisation and while connected.
#include "e2e_support.h"
#include "host/ask.h"
#include "channel/skype_messaging.h"
#include "contacts/buddies.h"
#include "account/login.h"

#include <blist.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

using Commands = std::vector<std::string>;
using namespace std::chrono_literals;

long count_prefixed(const Commands &commands, const std::string &prefix) {
  return std::count_if(commands.begin(), commands.end(),
                       [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

long count_suffixed(const Commands &commands, const std::string &suffix) {
  return std::count_if(commands.begin(), commands.end(),
                       [&](const std::string &c) { return e2e::ends_with(c, suffix); });
}

// What a user sees of the buddy list: groups in order, and per buddy its
// group, alias, status and status text.
struct BuddyListView {
  std::vector<std::string> groups;
  std::map<std::string, std::string> buddies;
  bool operator==(const BuddyListView &o) const { return groups == o.groups && buddies == o.buddies; }
};

std::ostream &operator<<(std::ostream &out, const BuddyListView &view) {
  for (const std::string &g : view.groups) out << "[" << g << "] ";
  for (const auto &[name, line] : view.buddies) out << "\n  " << name << ": " << line;
  return out;
}

BuddyListView view_of(PurpleAccount *acct) {
  BuddyListView view;
  for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
       node = purple_blist_node_get_sibling_next(node))
    view.groups.push_back(purple_group_get_name(reinterpret_cast<PurpleGroup *>(node)));
  GSList *buddies = purple_find_buddies(acct, nullptr);
  for (GSList *b = buddies; b != nullptr; b = b->next) {
    auto *buddy = static_cast<PurpleBuddy *>(b->data);
    PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
    const auto *text = static_cast<const char *>(purple_buddy_get_protocol_data(buddy));
    view.buddies[purple_buddy_get_name(buddy)] =
        std::string(purple_group_get_name(purple_buddy_get_group(buddy))) + "|" +
        (purple_buddy_get_server_alias(buddy) ? purple_buddy_get_server_alias(buddy) : "-") +
        "|" + purple_status_get_id(status) + "|" + (text ? text : "-");
  }
  g_slist_free(buddies);
  return view;
}

void clear_buddy_list() {
  while (PurpleBlistNode *group = purple_blist_get_root()) {
    while (PurpleBlistNode *contact = purple_blist_node_get_first_child(group)) {
      while (PurpleBlistNode *buddy = purple_blist_node_get_first_child(contact))
        purple_blist_remove_buddy(reinterpret_cast<PurpleBuddy *>(buddy));
      if (purple_blist_node_get_first_child(group) == contact)
        purple_blist_remove_contact(reinterpret_cast<PurpleContact *>(contact));
    }
    purple_blist_remove_group(reinterpret_cast<PurpleGroup *>(group));
  }
}

class SyncTest : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  std::string profile_path() override { return host::write_file(services(), "p.ini", profile()); }
  virtual std::string profile() const {
    return "[profile]\nhandle=testuser\n"
           "[user:vera]\nONLINESTATUS=OFFLINE\nIS_VOICEMAIL_CAPABLE=TRUE\nDISPLAYNAME=Vee\n"
           "[user:+15550001]\nONLINESTATUS=SKYPEOUT\n"
           "[user:carl]\nONLINESTATUS=OFFLINE\nIS_CF_ACTIVE=TRUE\nAVATAR=1\n"
           "[group:1]\nDISPLAYNAME=Zeta\nTYPE=CUSTOM_GROUP\nUSERS=carl\n"
           "[generate]\nfriends=600\ngroups=4\n";
  }
  static constexpr int kFriends = 603;

  void TearDown() override {
    skype_buddy_sync_set_wave_size(0);
    skype_messaging_set_reply_timeout(10000ms);
    host::PluginTest::TearDown();
  }

  // Status queries the simulator has seen: how far the synchronisation got.
  long status_queries() { return count_suffixed(sim().received_commands(), " ONLINESTATUS"); }

  // Connects and runs the main loop until `when` holds, then calls `act`
  // once, between two waves of the synchronisation.
  void connect_and_act_mid_sync(PurpleAccount *acct, const std::function<bool()> &when,
                                const std::function<void()> &act) {
    host().connect(acct);
    ASSERT_TRUE(host().run_until(when, 30000));
    ASSERT_TRUE(skype_buddy_sync_active()) << "the synchronisation ended too early";
    act();
  }
};

// Contact events while the waves run: each must survive the later waves.
void change_contacts(sim::ControlClient &sim) {
  sim.console("delete user0598");      // its wave is still to come
  sim.console("delete user0002");      // refreshed already
  sim.console("presence user0590 DND");
  sim.console("presence user0003 NA");
  sim.console("mood user0595 Gone fishing");
  sim.console("displayname user0580 Renamed");
  sim.console("add newbie New Friend");
}

TEST_F(SyncTest, WavesGiveTheOneByOneBuddyListEvenWithEventsMidSync) {
  // Reference: one query at a time, the same changes made after it.
  skype_buddy_sync_set_wave_size(1);
  PurpleAccount *acct = host().new_account("testuser");
  host().connect(acct);
  ASSERT_TRUE(e2e::synced(host(), acct, 60000));
  change_contacts(sim());
  ASSERT_TRUE(host().run_until([&] { return purple_find_buddy(acct, "newbie") != nullptr; }));
  host().iterate(300);
  const BuddyListView one_by_one = view_of(acct);
  ASSERT_EQ(one_by_one.buddies.count("user0598"), 0u);

  host().disconnect(acct);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  clear_buddy_list();
  services().start_simulator(profile_path());
  host().clear_events();

  skype_buddy_sync_set_wave_size(0);
  connect_and_act_mid_sync(acct, [&] { return status_queries() >= 64; },
                           [&] { change_contacts(sim()); });
  ASSERT_TRUE(e2e::synced(host(), acct, 60000));
  host().iterate(300);
  EXPECT_EQ(view_of(acct), one_by_one);
}

TEST_F(SyncTest, LogoutDuringTheSyncEndsItAndTheNextLoginSyncsFully) {
  PurpleAccount *acct = host().new_account("testuser");
  connect_and_act_mid_sync(acct, [&] { return status_queries() >= 64; },
                           [&] { host().disconnect(acct); });
  EXPECT_FALSE(skype_buddy_sync_active());
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  const long sent = status_queries();
  host().iterate(300);
  EXPECT_EQ(status_queries(), sent) << "queries after the logout";
  EXPECT_LT(sent, kFriends) << "the synchronisation ran to its end";

  host().connect(acct);
  EXPECT_TRUE(e2e::synced(host(), acct, 60000));
}

TEST_F(SyncTest, AClientThatStopsAnsweringMidSyncEndsItAtTheFirstTimeOut) {
  skype_messaging_set_reply_timeout(500ms);
  skype_buddy_sync_set_wave_size(32);
  PurpleAccount *acct = host().new_account("testuser");
  connect_and_act_mid_sync(acct, [&] { return status_queries() >= 64; },
                           [&] { sim().mute(true); });
  const long at_mute = static_cast<long>(sim().received_commands().size());
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 10000));
  EXPECT_NE(e2e::connection_error(host(), "Skype not responding"), "");
  EXPECT_FALSE(skype_buddy_sync_active());
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  // At most one window of friends more is begun (by the answers already on
  // their way), each with its few queries and mood request.
  const Commands all = sim().received_commands();
  const Commands after(all.begin() + at_mute, all.end());
  EXPECT_LE(count_suffixed(after, " ONLINESTATUS"), 32) << after.size();
  EXPECT_LE(count_prefixed(after, "GET USER "), 6 * 32) << after.size();

  // The client answers again: the next login works and completes the list.
  sim().mute(false);
  host().connect(acct);
  EXPECT_TRUE(e2e::synced(host(), acct, 60000));
}

// A saved list of many friends, some in the wrong group, some gone from
// Skype, some where the user put them: after the synchronisation the list is
// what the rules make of it, group by group and in order, however many
// batches the friends are placed in and whatever notifications fall between.
class SavedListSync : public SyncTest {
 protected:
  static constexpr int kGenerated = 1500;
  static constexpr int kGroups = 15;
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:solo]\nONLINESTATUS=ONLINE\n[user:+15550009]\nONLINESTATUS=SKYPEOUT\n"
           "[user:newcomer]\nONLINESTATUS=ONLINE\n[generate]\nfriends=" +
           std::to_string(kGenerated) + "\ngroups=" + std::to_string(kGroups) + "\n";
  }

  static std::string generated(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%04d", i);
    return name;
  }
  // The simulator deals generated friends round-robin into "Group 01"...
  static std::string skype_group_of(const std::string &name) {
    if (name.rfind("user", 0) != 0) return "";
    char group[16];
    std::snprintf(group, sizeof group, "Group %02d", (std::stoi(name.substr(4)) - 1) % kGroups + 1);
    return group;
  }

  // Groups in order, each with its buddies in order.
  using Layout = std::vector<std::pair<std::string, std::vector<std::string>>>;

  static Layout layout_of_list() {
    Layout layout;
    for (PurpleBlistNode *g = purple_blist_get_root(); g != nullptr;
         g = purple_blist_node_get_sibling_next(g)) {
      layout.emplace_back(purple_group_get_name(reinterpret_cast<PurpleGroup *>(g)),
                          std::vector<std::string>{});
      for (PurpleBlistNode *c = purple_blist_node_get_first_child(g); c != nullptr;
           c = purple_blist_node_get_sibling_next(c))
        for (PurpleBlistNode *b = purple_blist_node_get_first_child(c); b != nullptr;
             b = purple_blist_node_get_sibling_next(b))
          layout.back().second.push_back(purple_buddy_get_name(reinterpret_cast<PurpleBuddy *>(b)));
    }
    return layout;
  }

  static std::vector<std::string> &group_in(Layout &layout, const std::string &name) {
    for (auto &[group, buddies] : layout)
      if (group == name) return buddies;
    layout.emplace_back(name, std::vector<std::string>{});
    return layout.back().second;
  }

  // The saved list: most friends where they belong (in reverse order, which
  // the synchronisation keeps), some in a wrong Skype group or in groups of
  // the user's own, some no friends any more, and the own buddy.
  static Layout saved_layout() {
    Layout saved;
    for (int i = 1200; i >= 1; --i) group_in(saved, skype_group_of(generated(i))).push_back(generated(i));
    for (int i = 1201; i <= 1230; ++i) group_in(saved, "Group 02").push_back(generated(i));
    group_in(saved, "Mine") = {"solo", "user1231", "stale1", "user1232"};
    group_in(saved, "Group 77") = {"user1233", "stale2"};  // mirrors no Skype group
    group_in(saved, "Myself") = {"testuser"};
    for (int i = 0; i < 200; ++i) group_in(saved, "Group 05").push_back("stale." + std::to_string(i));
    return saved;
  }

  // The rules applied by hand: buddies that are no friends leave; Skype groups
  // that friends go to are added in Skype's order; then in friend list order
  // a new buddy goes to the end of its Skype group (else "Skype" or
  // "SkypeOut"), and a listed one to the end of its Skype group when it is in
  // another; a listed buddy without a Skype group in a group that mirrors a
  // Skype group goes to its default group; the own buddy stays.
  static Layout expected_layout(Layout layout, const std::vector<std::string> &friends) {
    const std::set<std::string> friend_set(friends.begin(), friends.end());
    std::map<std::string, std::string> group_of;
    for (auto &[group, buddies] : layout) {
      std::vector<std::string> kept;
      for (const std::string &b : buddies)
        if (friend_set.count(b) != 0 || b == "testuser") kept.push_back(b);
      buddies = kept;
      for (const std::string &b : buddies) group_of[b] = group;
    }
    std::vector<std::pair<std::string, std::string>> moves;  // name, target
    std::set<std::string> needed;
    for (const std::string &f : friends) {
      if (f == "testuser") continue;
      const std::string skype = skype_group_of(f);
      const std::string fallback = f[0] == '+' ? "SkypeOut" : "Skype";
      const auto listed = group_of.find(f);
      std::string target;
      if (listed == group_of.end()) target = skype.empty() ? fallback : skype;
      else if (!skype.empty() && listed->second != skype) target = skype;
      else if (skype.empty() && listed->second.rfind("Group ", 0) == 0 &&
               std::stoi(listed->second.substr(6)) <= kGroups)
        target = fallback;
      if (target.empty()) continue;
      moves.emplace_back(f, target);
      if (!skype.empty()) needed.insert(skype);
    }
    for (int g = 1; g <= kGroups; ++g) {
      char name[16];
      std::snprintf(name, sizeof name, "Group %02d", g);
      if (needed.count(name) != 0) group_in(layout, name);
    }
    for (const auto &[name, target] : moves) {
      const auto listed = group_of.find(name);
      if (listed != group_of.end()) {
        auto &from = group_in(layout, listed->second);
        from.erase(std::find(from.begin(), from.end(), name));
      }
      group_in(layout, target).push_back(name);
    }
    return layout;
  }

  void check_saved_list_sync(std::size_t batch) {
    PurpleAccount *acct = host().new_account("testuser");
    const Layout saved = saved_layout();
    PurpleBlistNode *last_group = nullptr;
    for (const auto &[group, buddies] : saved) {
      PurpleGroup *g = purple_group_new(group.c_str());
      purple_blist_add_group(g, last_group);
      last_group = PURPLE_BLIST_NODE(g);
      for (const std::string &b : buddies)
        purple_blist_add_buddy(purple_buddy_new(acct, b.c_str(), nullptr), nullptr, g, nullptr);
    }
    skype_buddy_sync_set_batch_size(batch);
    host().connect(acct);
    ASSERT_TRUE(e2e::synced(host(), acct, 60000));
    skype_buddy_sync_set_batch_size(0);
    const SkypeReply reply = host::ask(host(), "SEARCH FRIENDS");
    ASSERT_TRUE(reply.ok()) << host::describe(reply);
    std::vector<std::string> friends;
    GStrvPtr names(g_strsplit(reply.value.c_str() + std::strlen("USERS "), ", ", -1));
    for (gchar **n = names.get(); *n != nullptr; ++n) friends.emplace_back(*n);
    ASSERT_EQ(friends.size(), static_cast<std::size_t>(kGenerated + 3));

    const Layout expected = expected_layout(saved, friends);
    const Layout actual = layout_of_list();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].first, expected[i].first) << "group " << i;
      EXPECT_EQ(actual[i].second, expected[i].second) << expected[i].first;
    }
    // Every friend was refreshed, listed before or not.
    for (int i : {1, 700, 1231, 1233, 1400, kGenerated}) {
      PurpleBuddy *buddy = purple_find_buddy(acct, generated(i).c_str());
      ASSERT_NE(buddy, nullptr) << i;
      EXPECT_EQ(purple_buddy_get_alias(buddy), "User " + generated(i).substr(4));
    }
  }
};

TEST_F(SavedListSync, ManyFriendsGiveTheListTheRulesMake) { check_saved_list_sync(0); }

TEST_F(SavedListSync, PlacedInManySmallBatchesTheListIsTheSame) { check_saved_list_sync(37); }

// Contacts added and deleted in Skype while the friends are still being
// placed: a deleted friend that was not placed yet is not placed, a new one
// is listed once.
TEST_F(SavedListSync, ContactChangesWhileFriendsArePlacedAreKept) {
  PurpleAccount *acct = host().new_account("testuser");
  skype_buddy_sync_set_batch_size(20);
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] { return purple_find_buddy(acct, "user0100") != nullptr; }, 30000));
  ASSERT_EQ(purple_find_buddy(acct, "user1400"), nullptr) << "placed too fast to act between batches";
  sim().console("delete user1400");
  sim().console("add user1500x Late Friend");  // after every friend in the list
  ASSERT_TRUE(e2e::synced(host(), acct, 60000));
  skype_buddy_sync_set_batch_size(0);
  e2e::settle(host());
  EXPECT_EQ(purple_find_buddy(acct, "user1400"), nullptr);
  GSList *late = purple_find_buddies(acct, "user1500x");
  EXPECT_EQ(g_slist_length(late), 1u);
  g_slist_free(late);
  GSList *all = purple_find_buddies(acct, nullptr);
  EXPECT_EQ(g_slist_length(all), static_cast<guint>(kGenerated + 3));  // one gone, one new
  g_slist_free(all);
}

// Buddies that are no friends leave in batches. One the user removes before
// its batch comes is passed over, and one the user adds meanwhile (it may
// take the removed one's memory) stays: only buddies listed when the friend
// list came are checked against it.
TEST_F(SavedListSync, BuddiesChangedWhileStaleOnesAreRemovedAreLeftAlone) {
  PurpleAccount *acct = host().new_account("testuser");
  PurpleGroup *stale_group = purple_group_new("Group 05");
  purple_blist_add_group(stale_group, nullptr);
  constexpr int kStale = 200;
  for (int i = 0; i < kStale; ++i)
    purple_blist_add_buddy(purple_buddy_new(acct, ("stale." + std::to_string(i)).c_str(), nullptr),
                           nullptr, stale_group, nullptr);
  const auto stale_left = [&] {
    int left = 0;
    for (int i = 0; i < kStale; ++i) left += purple_find_buddy(acct, ("stale." + std::to_string(i)).c_str()) != nullptr;
    return left;
  };
  skype_buddy_sync_set_batch_size(20);
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] { return stale_left() < kStale; }, 30000));
  ASSERT_GT(stale_left(), 20) << "removed too fast to act between batches";
  std::string removed;
  for (int i = 0; i < kStale && removed.empty(); ++i) {
    const std::string name = "stale." + std::to_string(i);
    if (PurpleBuddy *buddy = purple_find_buddy(acct, name.c_str())) {
      removed = name;
      purple_blist_remove_buddy(buddy);
    }
  }
  purple_blist_add_buddy(purple_buddy_new(acct, "newcomer", nullptr), nullptr, stale_group, nullptr);
  ASSERT_TRUE(e2e::synced(host(), acct, 60000));
  skype_buddy_sync_set_batch_size(0);
  EXPECT_EQ(stale_left(), 0);
  EXPECT_NE(purple_find_buddy(acct, "newcomer"), nullptr);
  for (int i : {1, 700, kGenerated}) EXPECT_NE(purple_find_buddy(acct, generated(i).c_str()), nullptr) << i;
}

class SilentClient : public SyncTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\nFULLNAME=Test User\n"
           "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n";
  }
  void SetUp() override {
    SyncTest::SetUp();
    skype_messaging_set_reply_timeout(500ms);
  }
};

TEST_F(SilentClient, MidLoginTheLoginEndsAtTheFirstTimeOut) {
  sim().no_reply_for("GET PROFILE FULLNAME");
  PurpleAccount *acct = host().new_account("testuser");
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 5000));
  EXPECT_NE(e2e::connection_error(host(), "Skype client not ready"), "");
  EXPECT_FALSE(purple_account_is_connected(acct));
  host().iterate(200);
  EXPECT_FALSE(e2e::contains(sim().received_commands(), "SEARCH FRIENDS"));
}

// The last wave of the refresh is the one that runs out of time: the user
// hears that Skype does not answer, and the synchronisation does not count
// as done (nothing that waits for it is asked for), whichever step stalls.
TEST_F(SilentClient, ALastWaveThatRunsOutOfTimeIsNoFinishedSync) {
  PurpleAccount *acct = host().new_account("testuser");
  struct Case {
    const char *stalled;  // a glob
    const char *sent;     // how the stalled query begins
  };
  for (const Case &c : {Case{"GET USER alice ONLINESTATUS", "GET USER alice ONLINESTATUS"},
                        Case{"GET USER alice DISPLAYNAME", "GET USER alice DISPLAYNAME"},
                        Case{"GET USER alice AVATAR *", "GET USER alice AVATAR "}}) {
    SCOPED_TRACE(c.stalled);
    sim().clear_rules();
    sim().clear_log();
    host().clear_events();
    sim().no_reply_for(c.stalled);
    host().connect(acct);
    ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 5000));
    EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{"0|Skype not responding|0"});
    EXPECT_FALSE(skype_buddy_sync_active());
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
    const Commands sent = sim().received_commands();
    EXPECT_EQ(count_prefixed(sent, c.sent), 1);
    EXPECT_FALSE(e2e::contains(sent, "SEARCH MISSEDCHATMESSAGES")) << testing::PrintToString(sent);
    EXPECT_FALSE(e2e::contains(sent, "SEARCH BOOKMARKEDCHATS")) << testing::PrintToString(sent);
  }
}

TEST_F(SilentClient, AnUnansweredOwnNameIsNotAskedAgainUntilTheNextLogin) {
  sim().no_reply_for("GET CURRENTUSERHANDLE");
  PurpleAccount *acct = host().new_account("testuser");
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 5000));
  for (int i = 0; i < 3; ++i) sim().inject("USER alice MOOD_TEXT mood " + std::to_string(i));
  host().iterate(500);
  EXPECT_EQ(count_prefixed(sim().received_commands(), "GET CURRENTUSERHANDLE"), 1);

  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  sim().clear_rules();
  // The next login only has to sync: on a busy machine (the sanitizers, a
  // full parallel run) some answer may take longer than the short time-out.
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(2000 * e2e::kSlowdown));
  host().connect(acct);
  EXPECT_TRUE(e2e::synced(host(), acct));
  EXPECT_EQ(count_prefixed(sim().received_commands(), "GET CURRENTUSERHANDLE"), 2);
}

TEST_F(SilentClient, WhileConnectedOneTimeOutThenAConnectionErrorAndRecovery) {
  PurpleAccount *acct = host().new_account("testuser");
  host().connect(acct);
  ASSERT_TRUE(e2e::synced(host(), acct));
  host().iterate(100);
  sim().mute(true);
  sim().clear_log();
  // A status change whose query gets no answer: the handler stops there.
  sim().inject("USER alice ONLINESTATUS AWAY");
  ASSERT_TRUE(host().run_until(
      [&] { return e2e::contains(sim().received_commands(), "GET USER alice ONLINESTATUS"); }));
  host().iterate(800);
  EXPECT_EQ(count_prefixed(sim().received_commands(), "GET USER alice AVATAR"), 0);

  // The keep-alive finds the client silent and ends the connection.
  skype_keepalive(purple_account_get_connection(acct));
  EXPECT_TRUE(host().run_until(
      [&] { return !e2e::connection_error(host(), "Skype not responding").empty(); }));
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));

  // A reconnect to the still silent client waits for its answer to "NAME",
  // as for a client that asks its user first; one that answers works.
  host().clear_events();
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] {
    return e2e::contains(host().texts("progress"),
                         "1/5 Waiting for you to allow this program in Skype");
  }));
  EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{});
  host().disconnect(acct);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  sim().mute(false);
  host().connect(acct);
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(acct); }));
}

}  // namespace
