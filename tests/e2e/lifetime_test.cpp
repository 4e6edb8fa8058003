// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications that reach the main loop after their account logged out or
// was deleted, and what a closed channel must not be taken for.
#include "e2e_support.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "contacts/buddies.h"
#include "contacts/icons.h"

#include <blist.h>

namespace {

using Commands = std::vector<std::string>;

class Lifetime : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
                            "[user:dave]\nBUDDYSTATUS=2\nONLINESTATUS=ONLINE\n"
                            "[user:mallory]\nBUDDYSTATUS=1\nISAUTHORIZED=FALSE\n");
  }
  int friends() const override { return 1; }

  // Notifications handed to the main loop, not yet dispatched.
  void queue_notifications() {
    for (const char *text : {"USER alice ONLINESTATUS AWAY", "USER alice MOOD_TEXT late",
                             "USER dave BUDDYSTATUS 3", "USER mallory RECEIVEDAUTHREQUEST hi"})
      skype_message_received(text);
  }
  int avatar_requests() {
    int n = 0;
    for (const std::string &c : sim().received_commands())
      n += c.rfind("GET USER alice AVATAR 1 ", 0) == 0 ? 1 : 0;
    return n;
  }
  // Waits, without running the main loop, until the simulator has received `command`.
  bool simulator_received(const std::string &command) {
    for (int i = 0; i < 1000; ++i) {
      if (e2e::contains(sim().received_commands(), command)) return true;
      g_usleep(10 * 1000);
    }
    return false;
  }
  // Logs in again and waits for the synchronisation to fetch alice's icon.
  void login_again_and_sync() {
    host().clear_events();
    sim().clear_log();
    host().connect(acct_);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(acct_); }, 15000));
    ASSERT_TRUE(e2e::synced(host(), acct_));
  }
};

TEST_F(Lifetime, NotificationsAfterLogoutDoNothingAndIconsStayOn) {
  host().answer_requests(-1);
  queue_notifications();
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("disconnected").empty(); }));
  // Requests on the closed channel fail through the queue the notifications
  // wait in: once they have failed, the notifications have been handled.
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(purple_find_buddy(acct_, "dave"), nullptr);
  EXPECT_EQ(host().open_requests(), 0);
  // Without a channel the icon request fails, which says nothing about the
  // client: the next login asks for icons again.
  skype_update_buddy_icon(purple_find_buddy(acct_, "alice"));
  login_again_and_sync();
  EXPECT_EQ(avatar_requests(), 1);
}

// A deleted account is freed; the notifications queued for it must not touch
// it (AddressSanitizer shows the use after free).
TEST_F(Lifetime, NotificationsQueuedForADeletedAccountAreDropped) {
  host().answer_requests(-1);
  queue_notifications();
  purple_accounts_delete(acct_);
  acct_ = nullptr;
  // The logout's last command goes out without waiting and can reach the
  // simulator after a clear; the main loop stays still until it is in, so
  // the queued notifications are handled after the clear.
  ASSERT_TRUE(simulator_received("SET SILENT_MODE OFF"));
  sim().clear_log();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().open_requests(), 0);
  EXPECT_EQ(e2e::commands_but_pings(sim()), Commands{});
}

// A client that stops answering for a while is no client without avatars.
TEST_F(Lifetime, AnUnansweredIconRequestLeavesIconsOn) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(200));
  sim().no_reply_for("GET USER * AVATAR *");
  skype_update_buddy_icon(purple_find_buddy(acct_, "alice"));
  // The request runs out of time without holding the host.
  ASSERT_TRUE(host().run_until([&] {
    for (const std::string &line : host().debug_lines("skype"))
      if (line.rfind("No reply to request ", 0) == 0) return true;
    return false;
  }));
  sim().clear_rules();
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return purple_connections_get_all() == nullptr; }));
  login_again_and_sync();
  EXPECT_EQ(avatar_requests(), 1);
}

// The first synchronisation of an account without custom groups: between
// the group list and its (empty) wave of group queries, the account logs out
// and the plugin is unloaded with the wave's completion still queued. That
// completion belongs to the ended session and must not run (AddressSanitizer
// shows it touching the freed synchronisation).
class LogoutMidSync : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\n"
                            "[user:bob]\nONLINESTATUS=AWAY\n");
  }
};

TEST_F(LogoutMidSync, AWaveCompletionQueuedAtLogoutNeverRuns) {
  PurpleAccount *acct = host().new_account("testuser");
  host().connect(acct);
  // The group list has been handled once nothing is outstanding after it
  // was asked for; its wave's completion then waits for the next pass.
  ASSERT_TRUE(host().run_until(
      [&] {
        return e2e::contains(sim().received_commands(), "SEARCH GROUPS CUSTOM") &&
               skype_requests_outstanding(nullptr) == 0;
      },
      15000));
  ASSERT_TRUE(skype_buddy_sync_active()) << "the synchronisation ended too early";
  host().disconnect(acct);
  EXPECT_FALSE(skype_buddy_sync_active());
  EXPECT_EQ(skype_requests_outstanding(nullptr), 0u);
  // TearDown unloads the plugin, which runs what is still queued.
}

}  // namespace
