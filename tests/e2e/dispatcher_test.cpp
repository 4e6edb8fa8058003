// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications from the client reaching the dispatcher on the main loop.
#include "plugin/dispatcher.h"
#include "e2e_support.h"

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
        std::string("USER testuser BUDDYSTATUS 1"), std::string("NOSUCHOBJECT 1 2 3"),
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
