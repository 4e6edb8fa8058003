// SPDX-License-Identifier: GPL-2.0-or-later
// What a logged-in account has under way lives in its session and ends with
// it: nothing of one login acts on the next, and a second account, refused
// while the first is connected, leaves the first one's alone.
#include "e2e_support.h"
#include "channel/session.h"
#include "channel/skype_messaging.h"
#include "plugin/dispatcher.h"
#include "conversations/chats.h"

#include <cmds.h>
#include <conversation.h>
#include <server.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kPlans = "#testuser/$g1";
constexpr const char *kGarden = "#alice/$bob;g2";
constexpr const char *kRefusal =
    "Skype is already connected through the account testuser. Only one account at a time "
    "can use the Skype client.";

class SessionEnd : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini", R"(
[profile]
handle=testuser
[user:alice]
ONLINESTATUS=ONLINE
[chat:#testuser/$g1]
MEMBERS=testuser alice bob
STATUS=MULTI_SUBSCRIBED
TOPIC=Plans
[chat:#alice/$bob;g2]
MEMBERS=alice bob testuser
STATUS=MULTI_SUBSCRIBED
TOPIC=Garden
[message:11]
CHATNAME=#testuser/$g1
FROM_HANDLE=alice
TYPE=SAID
BODY=read at last
TIMESTAMP=1500000011
STATUS=READ
[message:12]
CHATNAME=#testuser/$g1
FROM_HANDLE=alice
TYPE=SAID
BODY=in plans
TIMESTAMP=1500000012
STATUS=READ
[message:13]
CHATNAME=#alice/$bob;g2
FROM_HANDLE=alice
TYPE=SAID
BODY=in the garden
TIMESTAMP=1500000013
STATUS=READ
[message:14]
CHATNAME=#alice/$bob;g2
FROM_HANDLE=testuser
TYPE=SETTOPIC
BODY=Made here
TIMESTAMP=1500000014
STATUS=READ
)");
  }
  int friends() const override { return 1; }

  void TearDown() override {
    skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
    e2e::LoggedInTest::TearDown();
  }

  PurpleConnection *gc() { return purple_account_get_connection(acct_); }
  void notify(const std::string &text) { skype_handle_received_message(g_strdup(text.c_str())); }
  PurpleConversation *chat(const char *name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, name, acct_);
  }
  bool received(const std::string &command) {
    return e2e::contains(sim().received_commands(), command);
  }
  bool received_about(const std::string &prefix) {
    for (const std::string &command : sim().received_commands())
      if (command.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void join(const char *name) {
    GHashTable *components = skype_chat_info_defaults(gc(), name);
    serv_join_chat(gc(), components);
    g_hash_table_destroy(components);
  }

  // A second account tries to log in while this one is connected: refused,
  // and this one goes on.
  void second_account_refused() {
    PurpleAccount *second = host().new_account("second.user");
    host().connect(second);
    ASSERT_TRUE(host().run_until([&] { return !e2e::connection_error(host(), kRefusal).empty(); }));
    ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(second) == nullptr; }));
    ASSERT_TRUE(purple_account_is_connected(acct_));
  }

  // Back to back, as a host that reconnects at once: the main loop does not
  // run in between.
  void log_out_and_in_again() {
    host().disconnect(acct_);
    ASSERT_EQ(purple_account_get_connection(acct_), nullptr);
    sim().clear_rules();
    sim().clear_log();
    host().connect(acct_);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(acct_); }, 15000));
    ASSERT_TRUE(e2e::synced(host(), acct_));
    e2e::settle(host());
  }

  // The chat conversation a message of the chat opens, once it is shown.
  PurpleConversation *opened_by_message(int id, const char *chat_name) {
    notify("CHATMESSAGE " + std::to_string(id) + " STATUS RECEIVED");
    host().run_until([&] {
      return received("SET CHATMESSAGE " + std::to_string(id) + " SEEN");
    });
    return chat(chat_name);
  }
};

// Joins that Skype let through and that had not opened their chat at the
// logout: in the session their chats open as joined, also after a second
// account was refused; the next login's chats take ids of their own, never
// one of a conversation still open.
TEST_F(SessionEnd, AJoinUnfinishedAtLogoutGivesNoIdToTheNextLoginsChat) {
  sim().no_reply_for(std::string("GET CHAT ") + kPlans + " *");
  sim().no_reply_for(std::string("GET CHAT ") + kGarden + " *");
  join(kPlans);
  join(kGarden);
  ASSERT_TRUE(host().run_until([&] {
    return received(std::string("GET CHAT ") + kPlans + " STATUS") &&
           received(std::string("GET CHAT ") + kGarden + " STATUS");
  }));
  ASSERT_NO_FATAL_FAILURE(second_account_refused());

  // Still this session's: the garden's first message opens it as joined.
  sim().clear_rules();
  PurpleConversation *garden = opened_by_message(13, kGarden);
  ASSERT_NE(garden, nullptr) << host().dump_events();
  const int garden_id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(garden));
  EXPECT_EQ(purple_find_chat(purple_account_get_connection(acct_), garden_id), garden);

  sim().no_reply_for(std::string("GET CHAT ") + kPlans + " *");  // still unanswered at logout
  ASSERT_NO_FATAL_FAILURE(log_out_and_in_again());
  PurpleConversation *plans = opened_by_message(12, kPlans);
  ASSERT_NE(plans, nullptr) << host().dump_events();
  EXPECT_NE(purple_conv_chat_get_id(PURPLE_CONV_CHAT(plans)), garden_id)
      << "two open chats share an id";
  EXPECT_EQ(purple_find_chat(purple_account_get_connection(acct_), garden_id), garden);
}

// A topic the user set that Skype never reported back: within the session
// Skype's report would not be shown again, but in the next one the same
// topic set on another device is news.
TEST_F(SessionEnd, AnUnconfirmedTopicChangeDoesNotHideTheNextLoginsReport) {
  join(kGarden);
  ASSERT_TRUE(host().run_until([&] {
    PurpleConversation *conv = chat(kGarden);
    return conv != nullptr && skype_conversation_chat_name(conv) != nullptr;
  }));
  sim().error_for("ALTER CHAT * SETTOPIC *");
  skype_set_chat_topic(gc(), purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat(kGarden))), "Made here");
  ASSERT_TRUE(host().run_until(
      [&] { return received(std::string("ALTER CHAT ") + kGarden + " SETTOPIC Made here"); }));
  e2e::settle(host());

  ASSERT_NO_FATAL_FAILURE(log_out_and_in_again());
  join(kGarden);  // as a host rejoins its open chats
  ASSERT_TRUE(host().run_until(
      [&] { return !purple_conv_chat_has_left(PURPLE_CONV_CHAT(chat(kGarden))); }));
  host().clear_events();
  notify("CHATMESSAGE 14 STATUS SENT");
  ASSERT_TRUE(host().run_until([&] { return received("SET CHATMESSAGE 14 SEEN"); }));
  e2e::settle(host());
  int lines = 0;
  for (const std::string &line : host().texts("write"))
    if (e2e::ends_with(line, "testuser has changed the topic to: Made here")) ++lines;
  EXPECT_EQ(lines, 1) << host().dump_events();
}

// A message the client did not answer for waits to be read again when the
// client answers; the logout ends that wait, and the next login's client
// answering does not bring the message back.
TEST_F(SessionEnd, AMessageLeftToReadAgainIsNotReadByTheNextLogin) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  sim().no_reply_for("GET CHATMESSAGE 11 *");
  notify("CHATMESSAGE 11 STATUS RECEIVED");
  ASSERT_TRUE(e2e::logged(host(),
                          "CHATMESSAGE 11 could not be read; reading it again when the client answers\n",
                          5000 * e2e::kSlowdown));
  ASSERT_TRUE(skype_client_unresponsive());

  ASSERT_NO_FATAL_FAILURE(log_out_and_in_again());
  EXPECT_FALSE(skype_client_unresponsive());
  // Long enough for the wait's look at the client to come several times.
  host().iterate(1000);
  e2e::settle(host());
  EXPECT_FALSE(received_about("GET CHATMESSAGE 11 ")) << testing::PrintToString(sim().received_commands());
}

// The session's tasks for later run while it lasts, one of them may end it,
// and those left then never run.
TEST_F(SessionEnd, TasksForLaterRunOnlyWhileTheirSessionLasts) {
  SkypeSession *session = skype_session_of(gc());
  ASSERT_NE(session, nullptr);
  int ran = 0;
  skype_session_later(*session, 0, [&] { ++ran; });
  skype_session_later(*session, 0, [&] {
    ++ran;
    host().disconnect(acct_);
  });
  skype_session_later(*session, 20, [&] { ran += 100; });
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  host().iterate(200);  // ten times the last task's delay
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(skype_sessions(), std::vector<SkypeSession *>{});
}

}  // namespace
