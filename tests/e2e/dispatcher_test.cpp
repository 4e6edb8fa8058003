// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications from the client reaching the dispatcher on the main loop.
#include "plugin/dispatcher.h"
#include "plugin/libskype.h"
#include "e2e_support.h"

#include <blist.h>

#include <algorithm>
#include <string>

namespace {

using e2e::connection_error;

class Dispatcher : public e2e::LoggedInTest {
 protected:
  // Injects the notification and waits until the plugin has handled it.
  void notify(const std::string &text) {
    sim().inject(text);
    e2e::settle(host());
  }
};

TEST_F(Dispatcher, NotificationsThatChangeNothing) {
  const std::string long_word(300, 'X');
  for (const std::string &text :
       {std::string("USERSTATUS AWAY"), std::string("CONNSTATUS OFFLINE"),
        std::string("CONNSTATUS"), std::string("USER"), std::string("WINDOWSTATE NORMAL"),
        std::string("GROUP 12 NROFUSERS 3"), std::string("APPLICATION other_app STREAMS x"),
        std::string("NOSUCHOBJECT 1 2 3"),
        long_word + " 1 2 3", std::string("USER alice MOOD_TEXT 100% %n %s %%")}) {
    notify(text);
  }
  EXPECT_TRUE(purple_account_is_connected(acct_));
  // Nothing but the PINGs that waited for each notification to be handled.
  std::vector<std::string> sent = sim().received_commands();
  sent.erase(std::remove(sent.begin(), sent.end(), "PING"), sent.end());
  EXPECT_TRUE(sent.empty()) << testing::PrintToString(sent);
  EXPECT_TRUE(e2e::contains(host().debug_lines("skype"),
                            "Received: USER alice MOOD_TEXT 100% %n %s %%\n"));
}

// Reports about the user's own Skype name are no contact events, whether or
// not the user keeps a buddy of that name.
TEST_F(Dispatcher, ReportsAboutTheUserAreNoContactEvents) {
  PurpleGroup *group = purple_group_new("Myself");
  purple_blist_add_group(group, nullptr);
  PurpleBuddy *me = purple_buddy_new(acct_, "testuser", nullptr);
  purple_blist_add_buddy(me, nullptr, group, nullptr);
  for (const char *text : {"USER testuser BUDDYSTATUS 1", "USER testuser MOOD_TEXT Busy",
                           "USER testuser DISPLAYNAME Me Myself", "USER testuser ONLINESTATUS AWAY"})
    notify(text);
  ASSERT_EQ(purple_find_buddy(acct_, "testuser"), me);
  EXPECT_EQ(purple_buddy_get_protocol_data(me), nullptr);
  EXPECT_EQ(purple_buddy_get_server_alias(me), nullptr);

  purple_blist_remove_buddy(me);
  host().clear_events();
  for (const char *text : {"USER testuser BUDDYSTATUS 3", "USER testuser RECEIVEDAUTHREQUEST hi"})
    notify(text);
  e2e::quiet(host(), sim());
  EXPECT_EQ(purple_find_buddy(acct_, "testuser"), nullptr);
  EXPECT_TRUE(host().texts("request").empty()) << host().dump_events();
  std::vector<std::string> sent = sim().received_commands();
  sent.erase(std::remove(sent.begin(), sent.end(), "PING"), sent.end());
  EXPECT_TRUE(sent.empty()) << testing::PrintToString(sent);
}

// Handlers put the identifier back into the queries they send: one with
// control characters (no Skype name, chat name or number has any) is
// dropped, whatever the object.
TEST_F(Dispatcher, IdentifiersWithControlCharactersAreNeverAskedAbout) {
  for (const char *text :
       {"CHATMESSAGE 7\x01 STATUS RECEIVED", "MESSAGE 8\r STATUS RECEIVED",
        "CHAT #alice/$x\x1b" "1 STATUS MULTI_SUBSCRIBED", "FILETRANSFER 9\n1 STATUS NEW",
        "CALL 5\x7f STATUS RINGING", "USER dave\t BUDDYSTATUS 3",
        "USER ali\x02" "ce ONLINESTATUS AWAY"})
    sim().inject(text);
  e2e::quiet(host(), sim());
  std::vector<std::string> sent = sim().received_commands();
  sent.erase(std::remove(sent.begin(), sent.end(), "PING"), sent.end());
  EXPECT_TRUE(sent.empty()) << testing::PrintToString(sent);
  EXPECT_EQ(purple_find_buddy(acct_, "dave\t"), nullptr);

  // The same report with a clean identifier is asked about.
  sim().inject("CHATMESSAGE 7 STATUS RECEIVED");
  EXPECT_TRUE(host().run_until([&] {
    sent = sim().received_commands();
    return std::any_of(sent.begin(), sent.end(), [](const std::string &command) {
      return command.rfind("GET CHATMESSAGE 7 ", 0) == 0;
    });
  })) << testing::PrintToString(sent);
}

TEST_F(Dispatcher, HiddenWindowIsSilencedAgain) {
  notify("WINDOWSTATE HIDDEN");
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "SET SILENT_MODE ON"),
                            "SET SILENT_MODE ON"));
}

TEST_F(Dispatcher, LoggedOutClientEndsTheConnection) {
  notify("CONNSTATUS LOGGEDOUT");
  EXPECT_TRUE(host().run_until(
      [&] { return !connection_error(host(), "Skype program closed").empty(); }));
}

// The answer to a raw command is handled as the notification it reads as.
TEST_F(Dispatcher, TheAnswerToARawCommandIsHandledAsItsNotification) {
  PurpleBuddy *alice = purple_find_buddy(acct_, "alice");
  ASSERT_NE(alice, nullptr);
  g_free(purple_buddy_get_protocol_data(alice));
  purple_buddy_set_protocol_data(alice, g_strdup("stale"));
  const char command[] = "GET USER alice MOOD_TEXT";
  EXPECT_EQ(skype_send_raw(purple_account_get_connection(acct_), command, sizeof command - 1),
            static_cast<int>(sizeof command - 1));
  EXPECT_TRUE(host().run_until([&] {
    const char *text = static_cast<const char *>(purple_buddy_get_protocol_data(alice));
    return g_strcmp0(text, "Down the rabbit hole") == 0;
  })) << host().dump_events();
}

TEST(DispatcherWithoutAccount, DropsEverything) {
  // No login in this process: there is no active account, only one that
  // never connected.
  host::Host &h = host::Host::get(host::PluginSource::Linked);
  PurpleAccount *acct = h.new_account("testuser");
  h.clear_events();
  // Handed to the main loop as the channel hands them over; each would
  // change something for a connected account.
  for (const char *text : {"USER alice BUDDYSTATUS 3", "CONNSTATUS LOGGEDOUT", "WINDOWSTATE HIDDEN",
                           "CHATMESSAGE 1 STATUS RECEIVED", "USER bob ONLINESTATUS ONLINE"})
    purple_timeout_add(0, skype_handle_received_message, g_strdup(text));
  purple_timeout_add(0, skype_handle_received_message, nullptr);
  e2e::settle(h);  // runs after the callbacks above
  EXPECT_EQ(purple_find_buddy(acct, "alice"), nullptr);
  EXPECT_EQ(purple_find_buddy(acct, "bob"), nullptr);
  EXPECT_TRUE(purple_account_is_disconnected(acct));
  for (const host::Event &event : h.events())
    EXPECT_EQ(event.kind, "debug") << event.text;
}

}  // namespace
