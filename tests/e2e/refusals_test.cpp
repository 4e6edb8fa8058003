// SPDX-License-Identifier: GPL-2.0-or-later
// Skype's refusals reach the user where they would look, with Skype's
// reason; and a client that does not answer keeps nobody waiting.
#include "channel/skype_messaging.h"
#include "e2e_support.h"
#include "contacts/buddies.h"
#include "conversations/chats.h"
#include "conversations/conversations.h"
#include "contacts/info.h"
#include "account/menus.h"
#include "calls/call_events.h"
#include "transfers/transfer_events.h"
#include "contacts/icons.h"
#include "contacts/presence.h"
#include "conversations/message_events.h"
#include "conversations/typing.h"
#include "channel/refusals.h"
#include "plugin/libskype.h"
#include "host/ask.h"

#include <imgstore.h>
#include <server.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Refusals : public e2e::LoggedInTest {
 protected:
  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    gc_ = purple_account_get_connection(acct_);
    host().clear_events();
  }

  bool notice_starting(const std::string &start, int timeout_ms = 5000) {
    return host().run_until(
        [&] {
          const auto &notices = host().texts("notify");
          return std::any_of(notices.begin(), notices.end(),
                             [&](const std::string &n) { return n.rfind(start, 0) == 0; });
        },
        timeout_ms);
  }

  PurpleConversation *start_chat_with(const char *buddy) {
    skype_initiate_chat(PURPLE_BLIST_NODE(purple_find_buddy(acct_, buddy)), nullptr);
    if (!host().run_until([] { return purple_get_chats() != nullptr; })) return nullptr;
    return static_cast<PurpleConversation *>(purple_get_chats()->data);
  }

  // The error notices shown since the events were last cleared.
  std::vector<std::string> notices() {
    std::vector<std::string> errors;
    for (const std::string &n : host().texts("notify"))
      if (n.rfind("error|", 0) == 0) errors.push_back(n);
    return errors;
  }

  // Runs the account action with this label, as the account menu does.
  void run_action(const std::string &label) {
    GList *actions = skype_actions(nullptr, gc_);
    for (GList *item = actions; item != nullptr; item = item->next) {
      auto *action = static_cast<PurplePluginAction *>(item->data);
      if (label != action->label) continue;
      PurplePluginAction run{};
      run.context = gc_;
      action->callback(&run);
    }
    g_list_free_full(actions, reinterpret_cast<GDestroyNotify>(purple_plugin_action_free));
  }

  bool received_starting(const std::string &start) {
    const std::vector<std::string> log = sim().received_commands();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string &c) { return c.rfind(start, 0) == 0; });
  }

  PurpleConnection *gc_ = nullptr;
};

// Seconds a call into the plugin took.
template <typename Call>
double seconds_for(Call call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(Refusals, AMessageInAChatTheUserWasKickedFromStandsAsAnErrorWithItsText) {
  PurpleConversation *conv = start_chat_with("alice");
  ASSERT_NE(conv, nullptr);
  const int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv));
  e2e::settle(host());
  sim().console("kick 1 alice testuser");
  e2e::settle(host());
  host().clear_events();
  EXPECT_EQ(skype_chat_send(gc_, id, "still there?", PURPLE_MESSAGE_SEND), 1);
  const std::string name = skype_conversation_chat_name(conv);
  const std::string line = name + "|" + name +
                           "|Message not sent: &quot;still there?&quot;<BR>"
                           "Skype said: Not a member of the chat (error 108)";
  EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("write"), line); }))
      << host().dump_events();
}

TEST_F(Refusals, ARefusedJoinSaysWhyAndLeavesNoEmptyChatBehind) {
  GHashTable *components = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(components, const_cast<char *>("chat_id"), const_cast<char *>("#nobody/$none"));
  skype_join_chat(gc_, components);
  g_hash_table_destroy(components);
  EXPECT_TRUE(notice_starting(
      "error|Join Chat|Could not join #nobody/$none|Skype said: Invalid chat name (error 105)"))
      << host().dump_events();
  // The chat opens only when Skype lets the user in: no window is left.
  EXPECT_EQ(purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, "#nobody/$none", acct_),
            nullptr);
}

// What the user does in a chat and Skype refuses stands in the chat with
// Skype's reason, and leaves the chat as it was.
TEST_F(Refusals, RefusedChangesToAChatStandInItAndChangeNothing) {
  PurpleConversation *conv = start_chat_with("alice");
  ASSERT_NE(conv, nullptr);
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  const int id = purple_conv_chat_get_id(chat);
  const std::string name = skype_conversation_chat_name(conv);
  e2e::settle(host());
  struct Case {
    const char *refused;  // after "ALTER CHAT <name> "
    void (*act)(PurpleConnection *, int);
    const char *line;
  };
  const Case cases[] = {
      {"ADDMEMBERS carol", [](PurpleConnection *gc, int chat_id) { skype_chat_invite(gc, chat_id, nullptr, "carol"); },
       "Could not add carol to the chat"},
      {"SETTOPIC *", [](PurpleConnection *gc, int chat_id) { skype_set_chat_topic(gc, chat_id, "New plans"); },
       "Could not change the topic"},
      {"LEAVE", [](PurpleConnection *gc, int chat_id) { skype_chat_leave(gc, chat_id); },
       "Could not leave the chat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refused);
    host().clear_events();
    sim().clear_rules();
    sim().error_for("ALTER CHAT " + name + " " + c.refused);
    c.act(gc_, id);
    const std::string line = name + "|" + name + "|" + c.line + ": Skype said: simulated error (error 9901)";
    EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("write"), line); }))
        << host().dump_events();
  }
  e2e::settle(host());
  EXPECT_EQ(purple_conv_chat_find_user(chat, "carol"), FALSE);
  EXPECT_STREQ(purple_conv_chat_get_topic(chat), "");
  EXPECT_FALSE(purple_conv_chat_has_left(chat));
  // Skype never reports the refused topic: no report of it is waited for
  // (one made on another device would be shown).
  EXPECT_FALSE(skype_take_own_topic_change(gc_, name.c_str(), "New plans"));
}

// A chat started with a buddy that Skype will not add lists the user alone.
TEST_F(Refusals, AChatStartedWithABuddySkypeWillNotAddSaysWhy) {
  sim().error_for("ALTER CHAT * ADDMEMBERS bob");
  PurpleConversation *conv = start_chat_with("bob");
  ASSERT_NE(conv, nullptr);
  const std::string name = skype_conversation_chat_name(conv);
  const std::string line =
      name + "|" + name + "|Could not add bob to the chat: Skype said: simulated error (error 9901)";
  EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("write"), line); }))
      << host().dump_events();
  e2e::settle(host());
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  EXPECT_TRUE(purple_conv_chat_find_user(chat, "testuser"));
  EXPECT_FALSE(purple_conv_chat_find_user(chat, "bob"));
}

TEST_F(Refusals, ARefusedCallSaysWhy) {
  skype_call_number(purple_account_get_connection(acct_), "+1 555 0100");
  EXPECT_TRUE(notice_starting("error|Call...|Could not call +1 555 0100|Skype said: "))
      << host().dump_events();
  host().clear_events();
  sim().error_for("CALL bob");
  skype_call_user_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr);
  EXPECT_TRUE(notice_starting(
      "error|Call...|Could not call bob|Skype said: simulated error (error 9901)"));
}

// The buddy operations, and a file sent from the buddy list, that Skype
// refuses say so, with the reason.
TEST_F(Refusals, RefusedBuddyOperationsSayWhy) {
  PurpleBuddy *bob = purple_find_buddy(acct_, "bob");
  ASSERT_NE(bob, nullptr);
  struct Case {
    const char *refused;
    void (*act)(PurpleConnection *, PurpleBuddy *);
    const char *notice;
  };
  const Case cases[] = {
      {"SET USER bob BUDDYSTATUS 1", [](PurpleConnection *gc, PurpleBuddy *b) { skype_remove_buddy(gc, b, nullptr); },
       "Buddy List|Could not remove bob from your Skype contacts"},
      {"SET USER bob ISAUTHORIZED TRUE", [](PurpleConnection *gc, PurpleBuddy *) { skype_add_permit(gc, "bob"); },
       "Buddy List|Could not authorize bob"},
      {"SET USER bob ISAUTHORIZED FALSE", [](PurpleConnection *gc, PurpleBuddy *) { skype_rem_permit(gc, "bob"); },
       "Buddy List|Could not take back the authorization of bob"},
      {"SET USER bob ISBLOCKED TRUE", [](PurpleConnection *gc, PurpleBuddy *) { skype_add_deny(gc, "bob"); },
       "Buddy List|Could not block bob"},
      {"SET USER bob ISBLOCKED FALSE", [](PurpleConnection *gc, PurpleBuddy *) { skype_rem_deny(gc, "bob"); },
       "Buddy List|Could not unblock bob"},
      {"SET USER bob DISPLAYNAME *", [](PurpleConnection *gc, PurpleBuddy *) { skype_alias_buddy(gc, "bob", "Bob B."); },
       "Buddy List|Could not change the name of bob in Skype"},
      {"OPEN FILETRANSFER bob", [](PurpleConnection *, PurpleBuddy *b) { skype_send_file_from_blist(PURPLE_BLIST_NODE(b), nullptr); },
       "File Transfer|Could not send a file to bob"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refused);
    host().clear_events();
    sim().clear_rules();
    sim().error_for(c.refused);
    c.act(gc_, bob);
    EXPECT_TRUE(notice_starting(std::string("error|") + c.notice + "|Skype said: simulated error (error 9901)"))
        << host().dump_events();
  }
  // What Skype accepts says nothing.
  sim().clear_rules();
  host().clear_events();
  skype_add_deny(gc_, "bob");
  skype_rem_deny(gc_, "bob");
  e2e::settle(host());
  EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
}

// Skype's text of a refusal is shown as plain text on one line: its control
// characters are dropped, in a notice as in a conversation.
TEST_F(Refusals, ARefusalsTextLosesItsControlCharacters) {
  PurpleConversation *conv = start_chat_with("alice");
  ASSERT_NE(conv, nullptr);
  const int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv));
  const std::string name = skype_conversation_chat_name(conv);
  e2e::quiet(host(), sim());  // the chat's first messages are read
  struct Case {
    std::string refused;
    std::function<void()> act;
    std::function<bool()> told;
  };
  const std::string told_in_chat =
      name + "|" + name + "|Could not change the topic: Skype said: Not now, please (error 77)";
  const Case cases[] = {
      {"SET USER bob ISBLOCKED TRUE", [&] { skype_add_deny(gc_, "bob"); },
       [&] { return e2e::contains(host().texts("notify"),
                                  "error|Buddy List|Could not block bob|"
                                  "Skype said: Not now, please (error 77)"); }},
      {"ALTER CHAT " + name + " SETTOPIC Later", [&] { skype_set_chat_topic(gc_, id, "Later"); },
       [&] { return e2e::contains(host().texts("write"), told_in_chat); }},
  };
  // The request made right after the number is set gets it; numbers far
  // apart are never those of requests still outstanding.
  std::uint32_t number = 7000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refused);
    host().clear_events();
    sim().clear_rules();
    sim().no_reply_for(c.refused);
    number += 1000;
    skype_messaging_set_next_number(number);
    c.act();
    e2e::commands_after(host(), sim(), c.refused);
    sim().inject("#" + std::to_string(number) + " ERROR 77 Not\x07 now,\x1b please\r\n");
    EXPECT_TRUE(host().run_until(c.told)) << host().dump_events();
  }
}

// A user being added stays a buddy only once Skype has made it a contact:
// a refusal, or no answer, at either step takes it out again and says why,
// and nothing more is sent for it.
class AddRefusals : public Refusals {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\n"
                            "[user:dave]\nFULLNAME=Dave D\nONLINESTATUS=ONLINE\nBUDDYSTATUS=1\n"
                            "[group:1]\nDISPLAYNAME=Friends\nUSERS=alice\n");
  }
  int friends() const override { return 1; }
};

TEST_F(AddRefusals, ARefusedOrUnansweredAddLeavesNoBuddyAndSaysWhy) {
  struct Case {
    const char *refused;
    bool unanswered;
    const char *reason;
  };
  // The time-out comes last: after it the client counts as unresponsive.
  const Case cases[] = {
      {"GET USER dave ONLINESTATUS", false, "Skype said: simulated error (error 9901)"},
      {"SET USER dave BUDDYSTATUS 2 *", false, "Skype said: simulated error (error 9901)"},
      {"SET USER dave BUDDYSTATUS 2 *", true, "Skype did not answer in time."},
  };
  PurpleGroup *friends = purple_find_group("Friends");
  ASSERT_NE(friends, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.refused) + (c.unanswered ? " unanswered" : " refused"));
    host().clear_events();
    sim().clear_rules();
    sim().clear_log();
    if (c.unanswered) {
      skype_messaging_set_reply_timeout(1000ms);
      sim().no_reply_for(c.refused);
    } else {
      sim().error_for(c.refused);
    }
    PurpleBuddy *dave = purple_buddy_new(acct_, "dave", nullptr);
    purple_blist_add_buddy(dave, nullptr, friends, nullptr);
    skype_add_buddy(gc_, dave, friends);
    EXPECT_TRUE(notice_starting(
        std::string("error|Buddy List|Could not add dave to your Skype contacts|") + c.reason, 10000))
        << host().dump_events();
    EXPECT_EQ(purple_find_buddy(acct_, "dave"), nullptr);
    for (const std::string &command : sim().received_commands())
      EXPECT_TRUE(command.rfind("GET USER dave ONLINESTATUS", 0) == 0 ||
                  command == "GET USER dave BUDDYSTATUS" ||
                  command.rfind("SET USER dave BUDDYSTATUS 2 ", 0) == 0 || command == "PING")
          << command;
  }
}

// A call the client never answers is not left without a word either.
TEST_F(Refusals, AnUnansweredCallSaysSo) {
  skype_messaging_set_reply_timeout(1000ms);
  sim().no_reply_for("CALL bob");
  skype_call_user_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr);
  EXPECT_TRUE(notice_starting("error|Call...|Could not call bob|Skype did not answer in time.", 10000))
      << host().dump_events();
}

// The user's answer to an authorisation request that Skype never takes is
// not left without a word, as a refusal is not.
TEST_F(Refusals, AnUnansweredAuthorizationAnswerSaysSo) {
  skype_messaging_set_reply_timeout(1000ms);
  sim().no_reply_for("SET USER dave ISAUTHORIZED *");
  host().answer_requests(0);
  sim().inject("USER dave RECEIVEDAUTHREQUEST let me in");
  EXPECT_TRUE(notice_starting(
      "error|Authorization|Could not answer the authorization request of dave|Skype did not answer in time.",
      10000))
      << host().dump_events();
}

TEST_F(Refusals, ASilentClientKeepsNobodyWaitingWhenAChatIsStartedOrWrittenTo) {
  skype_messaging_set_reply_timeout(3000ms);
  sim().mute(true);
  PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, "bob");
  // Each call returns long before the client's time-out.
  EXPECT_LT(seconds_for([&] {
              skype_initiate_chat(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "alice")), nullptr);
            }),
            1.0);
  EXPECT_LT(seconds_for([&] { purple_conv_im_send(PURPLE_CONV_IM(im), "anyone?"); }), 1.0);
  // When the time is up, the user hears of it where they look.
  EXPECT_TRUE(notice_starting("error|Chat|Could not start a chat|Skype did not answer in time.", 10000));
  EXPECT_TRUE(host().run_until(
      [&] {
        const auto &messages = host().texts("message");
        return std::any_of(messages.begin(), messages.end(), [](const std::string &m) {
          return m.find("|error|") != std::string::npos &&
                 e2e::ends_with(m, "Message not sent: &quot;anyone?&quot;<BR>Skype did not answer in time.");
        });
      },
      10000))
      << host().dump_events();
  EXPECT_EQ(purple_get_chats(), nullptr);
  // A client that speaks again is used again.
  sim().mute(false);
  purple_conv_im_send(PURPLE_CONV_IM(im), "there you are");
  EXPECT_TRUE(host().run_until([&] {
    return skype_conversation_chat_name(im) != nullptr;
  }));
}

TEST_F(Refusals, ASilentClientKeepsNobodyWaitingForInformationOrASearch) {
  skype_messaging_set_reply_timeout(3000ms);
  sim().mute(true);
  EXPECT_LT(seconds_for([&] { skype_get_info(gc_, "alice"); }), 1.0);
  EXPECT_LT(seconds_for([&] { skype_search_users(gc_, "al"); }), 1.0);
  // The tooltip's text comes from what is known; the mood is asked for later.
  PurpleBuddy *bob = purple_find_buddy(acct_, "bob");
  skype_set_buddy_status_text(bob, nullptr);
  EXPECT_LT(seconds_for([&] { g_free(skype_status_text(bob)); }), 1.0);
  // The window opens all the same once the answers have run out of time.
  EXPECT_TRUE(host().run_until(
      [&] {
        const auto &notices = host().texts("notify");
        return std::any_of(notices.begin(), notices.end(),
                           [](const std::string &n) { return n.rfind("userinfo|alice|", 0) == 0; });
      },
      10000))
      << host().dump_events();
  sim().mute(false);
}

// A fresh login to a client that stops answering: every step returns at
// once. Skype answers "NAME" only once its user allowed the program, so the
// login waits for it, saying so, however long the other time-outs are.
class SilentLogin : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
};

TEST_F(SilentLogin, TheLoginHoldsNobodyAndWaitsForTheClient) {
  skype_messaging_set_reply_timeout(300ms);
  sim().mute(true);
  PurpleAccount *acct = host().new_account("testuser");
  EXPECT_LT(seconds_for([&] { host().connect(acct); }), 1.0);
  EXPECT_TRUE(host().run_until([&] {
    return e2e::contains(host().texts("progress"),
                         "1/5 Waiting for you to allow this program in Skype");
  })) << host().dump_events();
  EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{});
  skype_messaging_set_reply_timeout(10000ms);
  // A client that answers again is used at the next login.
  host().disconnect(acct);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct); }));
  sim().mute(false);
  host().connect(acct);
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(acct); }, 10000));
}

// One rule decides what the user is told of a request that did not do its
// work: a refusal, an answer to another question or no answer in time are
// told, with their reason; a lost client is told once by the connection's
// error instead.
TEST(RefusalRule, WhichOutcomesAreToldAndWhy) {
  struct Case {
    SkypeOutcome outcome;
    bool told;
    const char *reason;
  };
  const Case cases[] = {
      {SkypeOutcome::Value, false, ""},
      {SkypeOutcome::Error, true, "Skype said: Invalid user (error 26)"},
      {SkypeOutcome::Mismatch, true, "Skype gave an answer that does not fit."},
      {SkypeOutcome::TimedOut, true, "Skype did not answer in time."},
      {SkypeOutcome::ClientLost, false, "Skype is no longer running."},
  };
  for (const Case &c : cases) {
    SkypeReply reply;
    reply.outcome = c.outcome;
    if (c.outcome == SkypeOutcome::Error) {
      reply.error_number = 26;
      reply.error_text = "Invalid user";
    }
    SCOPED_TRACE(host::describe(reply));
    EXPECT_EQ(skype_refusal_to_tell(reply), c.told);
    EXPECT_EQ(skype_refusal_reason(reply), c.reason);
  }
}

// What the user asked of Skype and Skype refuses says so once, with the
// reason, whichever of the commands it took Skype refused.
TEST_F(Refusals, RefusedUserActionsSayWhyOnce) {
  PurpleStoredImage *icon = purple_imgstore_add(g_strdup("png"), 3, "me.png");
  struct Case {
    std::vector<std::string> refused;
    std::function<void()> act;
    const char *notice;
  };
  const std::vector<Case> cases = {
      {{"SET USERSTATUS DND"}, [&] { purple_account_set_status(acct_, "unavailable", TRUE, nullptr); },
       "Status|Could not set your status to Do Not Disturb"},
      {{"SET PROFILE MOOD_TEXT *"},
       [&] { purple_account_set_status(acct_, "away", TRUE, "message", "Out to lunch", nullptr); },
       "Status|Could not set your mood text"},
      {{"FOCUS"}, [&] { run_action("Show Skype"); }, "Show Skype|Could not show the Skype window"},
      {{"OPEN OPTIONS"}, [&] { run_action("Open Skype Options..."); },
       "Skype Options|Could not open the Skype options"},
      {{"MINIMIZE"}, [&] { run_action("Hide Skype"); }, "Hide Skype|Could not hide Skype"},
      {{"SET SILENT_MODE ON", "MINIMIZE"}, [&] { run_action("Hide Skype"); },
       "Hide Skype|Could not hide Skype"},
      {{"ALTER CALL * ANSWER"},
       [&] {
         host().answer_requests(0);
         sim().console("ring alice");
       },
       "Incoming Call|Could not accept the call from Alice Liddell"},
      {{"ALTER CALL * HANGUP"},
       [&] {
         host().answer_requests(1);
         sim().console("ring alice");
       },
       "Incoming Call|Could not reject the call from Alice Liddell"},
      {{"SET AVATAR 1 *"}, [&] { skype_set_buddy_icon(gc_, icon); },
       "Buddy Icon|Could not set your buddy icon"},
      {{"SET AVATAR 1"}, [&] { skype_set_buddy_icon(gc_, nullptr); },
       "Buddy Icon|Could not remove your buddy icon"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notice);
    host().clear_events();
    sim().clear_rules();
    for (const std::string &glob : c.refused) sim().error_for(glob);
    c.act();
    const std::string notice = std::string("error|") + c.notice + "|Skype said: simulated error (error 9901)";
    EXPECT_TRUE(notice_starting(notice)) << host().dump_events();
    e2e::quiet(host(), sim());
    EXPECT_EQ(notices(), std::vector<std::string>{notice});
    host().answer_requests(-1);
  }
  purple_imgstore_unref(icon);
}

// What the plugin sends in the background (the seen marks, typing notices,
// the typing channel, the idle timer, the hidden window, the search for
// missed messages, the mood text, a raw command) tells nothing when Skype
// refuses it.
TEST_F(Refusals, RefusedBackgroundCommandsTellNothing) {
  struct Case {
    std::vector<std::string> refused;
    std::function<void()> act;
    const char *sent;  // the start of a refused command
  };
  const std::vector<Case> cases = {
      {{"SET CHATMESSAGE *"}, [&] { sim().say("alice", "hello"); }, "SET CHATMESSAGE "},
      {{"CREATE APPLICATION *", "ALTER APPLICATION *"},
       [&] { skype_send_typing(gc_, "alice", PURPLE_TYPING); },
       "ALTER APPLICATION libpurple_typing DATAGRAM alice:"},
      {{"SET AUTOAWAY *", "RESETIDLETIMER", "SET USERSTATUS *"}, [&] { skype_set_idle(gc_, 600); },
       "SET USERSTATUS AWAY"},
      {{"OPEN FILETRANSFER"}, [&] { sim().console("sendfile alice 10 f.bin"); }, "OPEN FILETRANSFER"},
      {{"SET SILENT_MODE ON"}, [&] { sim().inject("WINDOWSTATE HIDDEN"); }, "SET SILENT_MODE ON"},
      {{"SET SILENT_MODE ON", "MINIMIZE"}, [&] { skype_silence(gc_, false); }, "MINIMIZE"},
      {{"SEARCH MISSEDCHATMESSAGES"}, [&] { skype_request_missed_messages(); },
       "SEARCH MISSEDCHATMESSAGES"},
      {{"GET USER bob MOOD_TEXT"},
       [&] {
         PurpleBuddy *bob = purple_find_buddy(acct_, "bob");
         skype_set_buddy_status_text(bob, nullptr);
         g_free(skype_status_text(bob));
       },
       "GET USER bob MOOD_TEXT"},
      {{"SET USERSTATUS ONLINE"}, [&] { skype_send_raw(gc_, "SET USERSTATUS ONLINE", 21); },
       "SET USERSTATUS ONLINE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sent);
    host().clear_events();
    sim().clear_rules();
    sim().clear_log();
    for (const std::string &glob : c.refused) sim().error_for(glob);
    c.act();
    EXPECT_TRUE(host().run_until([&] { return received_starting(c.sent); }));
    e2e::quiet(host(), sim());
    EXPECT_EQ(notices(), std::vector<std::string>{}) << host().dump_events();
  }
}

// A status Skype refuses is told when the user picks it, not each time it
// is sent again; picked again after another, it is told again.
TEST_F(Refusals, ARefusedStatusIsToldOnceNotAtEveryRepeat) {
  sim().error_for("SET USERSTATUS INVISIBLE");
  const std::string notice =
      "error|Status|Could not set your status to Invisible|Skype said: simulated error (error 9901)";
  purple_account_set_status(acct_, "invisible", TRUE, nullptr);
  EXPECT_TRUE(notice_starting(notice)) << host().dump_events();
  // libpurple sends it again with a new message, or as it stands.
  purple_account_set_status(acct_, "invisible", TRUE, "message", "busy", nullptr);
  skype_set_status(acct_, purple_account_get_active_status(acct_));
  e2e::quiet(host(), sim());
  const std::vector<std::string> log = sim().received_commands();
  EXPECT_EQ(std::count(log.begin(), log.end(), "SET USERSTATUS INVISIBLE"), 3);
  EXPECT_EQ(notices(), std::vector<std::string>{notice});
  purple_account_set_status(acct_, "away", TRUE, nullptr);
  purple_account_set_status(acct_, "invisible", TRUE, nullptr);
  e2e::quiet(host(), sim());
  EXPECT_EQ(notices(), (std::vector<std::string>{notice, notice}));
}

// A message refused after its window was closed is not refused in silence.
TEST_F(Refusals, AMessageRefusedAfterItsWindowClosedIsANotice) {
  PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, "bob");
  purple_conv_im_send(PURPLE_CONV_IM(im), "hello");
  ASSERT_TRUE(host().run_until([&] { return skype_conversation_chat_name(im) != nullptr; }));
  sim().error_for("CHATMESSAGE * gone?");
  purple_conv_im_send(PURPLE_CONV_IM(im), "gone?");
  purple_conversation_destroy(im);  // before the refusal is read
  EXPECT_TRUE(notice_starting(
      "error|Message not sent|Message not sent: \"gone?\"|Skype said: simulated error (error 9901)"))
      << host().dump_events();
}

}  // namespace
