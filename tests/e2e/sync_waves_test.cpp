// The synchronisation in waves, and a client that stops answering: at
// login, during the synchronisation and while connected.
#include "e2e_support.h"
#include "channel/skype_messaging.h"
#include "protocol/buddies.h"
#include "protocol/login.h"

#include <blist.h>

#include <chrono>
#include <map>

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
  EXPECT_FALSE(e2e::contains(host().debug_lines("skype"), "Friends Count: 603\n"));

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
  EXPECT_NE(e2e::connection_error(host(), "\nSkype not responding"), "");
  EXPECT_FALSE(skype_buddy_sync_active());
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  // At most one round of the wave under way (queries and mood requests).
  const Commands all = sim().received_commands();
  const Commands after(all.begin() + at_mute, all.end());
  EXPECT_LE(count_prefixed(after, "GET USER "), 2 * 32) << after.size();

  // The client answers again: the next login works and completes the list.
  sim().mute(false);
  host().connect(acct);
  EXPECT_TRUE(e2e::synced(host(), acct, 60000));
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
  EXPECT_NE(e2e::connection_error(host(), "\nSkype client not ready"), "");
  EXPECT_FALSE(purple_account_is_connected(acct));
  host().iterate(200);
  EXPECT_FALSE(e2e::contains(sim().received_commands(), "SEARCH FRIENDS"));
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
  EXPECT_NE(e2e::connection_error(host(), "\nSkype not responding"), "");
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));

  // A reconnect to the still silent client fails at once; one that answers works.
  host().clear_events();
  host().connect(acct);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 5000));
  EXPECT_NE(e2e::connection_error(host(), "\nSkype client not ready"), "");
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  sim().mute(false);
  host().connect(acct);
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(acct); }));
}

}  // namespace
