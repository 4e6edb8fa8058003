// SPDX-License-Identifier: GPL-2.0-or-later
// What the user sends: instant messages through Skype chats, typing notices
// over "libpurple_typing", group chats (joining, starting, writing,
// inviting, topics) and the chat commands.
#include "e2e_support.h"
#include "channel/skype_messaging_x11.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "plugin/dispatcher.h"
#include "conversations/chats.h"
#include "conversations/conversations.h"
#include "conversations/typing.h"

#include <cmds.h>
#include <eventloop.h>
#include <server.h>
#include <conversation.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class OutgoingTest : public e2e::LoggedInTest {
 protected:
  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the lines
    // below would go on to use an account that may not be logged in.
    if (HasFatalFailure()) return;
    gc_ = purple_account_get_connection(acct_);
    // Several tests count events exactly, so whatever the login produced has to be dropped first.
    host().clear_events();
  }

  // Runs the dispatcher directly on this thread instead of going through the client, so a test can
  // check the effect as soon as the call returns. The dispatcher gets a heap copy of the text,
  // which is not freed here.
  void notify(const std::string &text) { skype_handle_received_message(g_strdup(text.c_str())); }

  // For an IM libpurple hands back the conversation that already exists with this person, so a
  // second call for the same name does not open another dialog.
  PurpleConversation *im_with(const char *who) {
    return purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, who);
  }

  // The commands the client got from the first one beginning with `prefix`
  // on; waits for such a command first.
  Lines commands_from(const std::string &prefix) {
    Lines seen;
    // Each poll overwrites `seen`, so afterwards it holds the very snapshot that satisfied the
    // condition, or the last one if the wait ran out.
    host().run_until([&] {
      seen = sim().received_commands();
      return std::any_of(seen.begin(), seen.end(),
                         [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    });
    // After a wait that ran out, find_if yields end() and the result is an empty list; the caller
    // has to check for that itself.
    auto first = std::find_if(seen.begin(), seen.end(),
                              [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    return Lines(first, seen.end());
  }

  // What the user's actions sent, once everything sent so far has reached
  // the client (a PING without waiting marks the end). The queries and seen
  // marks of Skype's reports about the sent messages are left out.
  Lines all_commands() {
    e2e::settle(host());  // commands sent when Skype has answered earlier ones
    // The client has the settling PING already: this one is waited for.
    const auto pings = [&](const Lines &lines) { return std::count(lines.begin(), lines.end(), "PING"); };
    const long before = pings(sim().received_commands());
    skype_request(nullptr, "PING", nullptr);
    Lines seen = sim().received_commands();
    for (int waited = 0; pings(seen) == before && waited < 5000; waited += 20) {
      host().iterate(20);
      seen = sim().received_commands();
    }
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [](const std::string &c) {
                                return c == "PING" || c.rfind("GET CHATMESSAGE ", 0) == 0 ||
                                       c.rfind("SET CHATMESSAGE ", 0) == 0;
                              }),
               seen.end());
    return seen;
  }

  // Counts by prefix alone: "CHAT CREATE bob" also matches "CHAT CREATE bob smith", while
  // "CHATMESSAGE" does not match "GET CHATMESSAGE 1".
  long count_starting(const Lines &lines, const std::string &prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
  }

  // The line is given without its leading slash, as libpurple expects it here, and serves as both
  // the plain and the markup form. A failing command may allocate an error text; it is freed
  // unread, since the tests look at the status.
  PurpleCmdStatus command(PurpleConversation *conv, const std::string &line) {
    gchar *error = nullptr;
    const PurpleCmdStatus status = purple_cmd_do_command(conv, line.c_str(), line.c_str(), &error);
    g_free(error);
    return status;
  }

  PurpleConnection *gc_ = nullptr;
};

// Both sends happen before the main loop runs again, so the second text is written while the chat
// has no name yet. It must wait for the same chat instead of asking for another one: two messages,
// three commands. The markup is gone and "&amp;" has become "&" by the time the text is sent.
TEST_F(OutgoingTest, AConversationCreatesItsChatOnceAndSendsTheBareText) {
  PurpleConversation *conv = im_with("alice");
  purple_conv_im_send(PURPLE_CONV_IM(conv), "<b>bold</b> &amp; plain");
  purple_conv_im_send(PURPLE_CONV_IM(conv), "second");
  const Lines sent = all_commands();
  // Read after all_commands(), because the name is null until Skype has answered the CHAT CREATE.
  const char *chat = skype_conversation_chat_name(conv);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(sent, (Lines{"CHAT CREATE alice", std::string("CHATMESSAGE ") + chat + " bold & plain",
                         std::string("CHATMESSAGE ") + chat + " second"}));
  // Skype reports the user's own messages; in a dialog they are not shown again.
  e2e::settle(host());
  // These two are the lines libpurple itself wrote when the texts were sent; a report shown again
  // would make it three or more.
  EXPECT_EQ(host().texts("message").size(), 2u);
}

// The return value tells the cases apart: 1 for a text taken on, 0 when nothing is left once the
// markup is removed, -1 for a recipient that cannot be a Skype name. With no conversation to
// remember the chat, both texts to bob ask for one.
TEST_F(OutgoingTest, WithoutAConversationEveryMessageAsksForAChat) {
  EXPECT_EQ(skype_send_im(gc_, "bob", "one", PURPLE_MESSAGE_SEND), 1);
  EXPECT_EQ(skype_send_im(gc_, "bob", "two", PURPLE_MESSAGE_SEND), 1);
  EXPECT_EQ(skype_send_im(gc_, "bob", "<img src='x'>", PURPLE_MESSAGE_SEND), 0);  // nothing to send
  EXPECT_EQ(skype_send_im(gc_, "bob smith", "x", PURPLE_MESSAGE_SEND), -1);      // no Skype name
  // The prefix would also match a chat asked for "bob smith", so a count of two shows that neither
  // the image nor the bad name led to a command.
  EXPECT_EQ(count_starting(all_commands(), "CHAT CREATE bob"), 2);
}

TEST_F(OutgoingTest, ADialogTiedByTheBuddysMessageNeedsNoNewChat) {
  sim().console("say alice hello");
  sim().console("say alice again");
  ASSERT_TRUE(host().run_until([&] {
    PurpleConversation *conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, "alice", acct_);
    return conv != nullptr && skype_conversation_chat_name(conv) != nullptr;
  })) << host().dump_events();
  // Drops the commands that handling alice's messages caused, so the list compared below holds
  // nothing but the reply. This must come after the wait, when the dialog already knows its chat.
  sim().clear_log();
  PurpleConversation *conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, "alice", acct_);
  purple_conv_im_send(PURPLE_CONV_IM(conv), "reply");
  EXPECT_EQ(all_commands(),
            (Lines{std::string("CHATMESSAGE ") + skype_conversation_chat_name(conv) + " reply"}));
}

// Line breaks, something that looks like a command, and printf directives all have to stay plain
// text inside a single command. "<br>" arrives as a newline, and "%s%n" arrives unchanged, which
// it would not if the text were used as a format.
TEST_F(OutgoingTest, WhateverIsTypedIsOneChatMessageCommand) {
  PurpleConversation *conv = im_with("alice");
  purple_conv_im_send(PURPLE_CONV_IM(conv), "first<br>ALTER CHAT x LEAVE<br>%s%n #1 PING");
  // The message goes out once Skype has named the new chat.
  ASSERT_TRUE(host().run_until([&] { return skype_conversation_chat_name(conv) != nullptr; }));
  const Lines sent = all_commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::string("CHATMESSAGE ") + skype_conversation_chat_name(conv) +
                         " first\nALTER CHAT x LEAVE\n%s%n #1 PING");
}

TEST_F(OutgoingTest, NoChatFromTheClientIsReportedAndNothingIsSent) {
  // Set before the first send, so the refusal applies to the chat that both texts are waiting for.
  sim().error_for("CHAT CREATE*");
  PurpleConversation *conv = im_with("alice");
  purple_conv_im_send(PURPLE_CONV_IM(conv), "lost?");
  purple_conv_im_send(PURPLE_CONV_IM(conv), "and &lt;this&gt;");
  // Both texts stand in the conversation as not sent, with Skype's reason.
  ASSERT_TRUE(host().run_until([&] { return host().texts("message").size() >= 4; }));
  const Lines messages = host().texts("message");
  // Entries 0 and 1 are the two texts as libpurple wrote them on sending; 2 and 3 are the failure
  // notices, in the order of the texts.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].rfind("alice|alice|error|", 0), 0u) << messages[2];
  EXPECT_TRUE(e2e::ends_with(
      messages[2], "|Message not sent: &quot;lost?&quot;<BR>Skype said: simulated error (error 9901)"))
      << messages[2];
  // The typed text was already escaped, and the notice shows it as "&lt;this&gt;", neither bare
  // nor escaped a second time.
  EXPECT_NE(messages[3].find("Message not sent: &quot;and &lt;this&gt;&quot;"), std::string::npos)
      << messages[3];
  EXPECT_EQ(skype_conversation_chat_name(conv), nullptr);

  // Starting a chat with a buddy gives up and says why.
  skype_initiate_chat(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr);
  const std::string notice =
      "error|Chat|Could not start a chat|Skype said: simulated error (error 9901)";
  EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("notify"), notice); }));
  EXPECT_EQ(purple_get_chats(), nullptr);
  // Counts by prefix from the start of the log, so this covers the two lost texts as well as the
  // chat that did not open.
  EXPECT_EQ(count_starting(all_commands(), "CHATMESSAGE"), 0);
}

TEST_F(OutgoingTest, StartedChatsTakeIdsOfTheirOwnWithTheirMembers) {
  for (const char *buddy : {"alice", "bob"})
    skype_initiate_chat(PURPLE_BLIST_NODE(purple_find_buddy(acct_, buddy)), nullptr);
  // Started chats open when Skype has created them.
  ASSERT_TRUE(host().run_until([] { return g_list_length(purple_get_chats()) == 2; }));

  // By id: alice's chat was started first.
  std::vector<std::pair<int, std::string>> opened;
  for (GList *item = purple_get_chats(); item; item = item->next) {
    auto *conv = static_cast<PurpleConversation *>(item->data);
    opened.emplace_back(purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv)),
                        skype_conversation_chat_name(conv));
  }
  std::sort(opened.begin(), opened.end());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].first, opened[1].first) << "two chats with one id";

  const std::string started = opened[0].second;
  const Lines sent = all_commands();
  EXPECT_TRUE(host::contains_in_order(
      sent, {"CHAT CREATE", "CHAT CREATE", "ALTER CHAT " + started + " ADDMEMBERS alice"}));
  // The user first, then the buddy once Skype has added it.
  EXPECT_TRUE(host().run_until([&] {
    return host::contains_in_order(host().texts("chat"),
                                   {"add|" + started + "|testuser", "add|" + started + "|alice"});
  })) << host().dump_events();
}

// Starts each test in an open group chat with alice, with both the command log and the event list
// empty, so that whole lists can be compared.
class GroupChatTest : public OutgoingTest {
 protected:
  void SetUp() override {
    OutgoingTest::SetUp();
    if (HasFatalFailure()) return;
    skype_initiate_chat(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "alice")), nullptr);
    ASSERT_TRUE(host().run_until([] { return purple_get_chats() != nullptr; }));
    conv_ = static_cast<PurpleConversation *>(purple_get_chats()->data);
    chat_ = skype_conversation_chat_name(conv_);
    id_ = purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv_));
    // Called for its waiting, not its result: commands still on their way, such as adding alice,
    // must reach the log before it is cleared, or they would turn up in the test's own list.
    all_commands();
    sim().clear_log();
    host().clear_events();
  }

  PurpleConversation *conv_ = nullptr;
  std::string chat_;
  int id_ = -1;
};

TEST_F(GroupChatTest, WritingInvitingAndTopicsReachTheChat) {
  EXPECT_EQ(skype_chat_send(gc_, id_, "<i>hi</i> all", PURPLE_MESSAGE_SEND), 1);
  // Skype's report of the sent message shows it, once.
  ASSERT_TRUE(host().run_until([&] { return !host().texts("message").empty(); }));
  EXPECT_TRUE(e2e::ends_with(host().texts("message")[0], "|hi all"));
  EXPECT_NE(host().texts("message")[0].find("|testuser|send|"), std::string::npos);

  skype_chat_invite(gc_, id_, "come along", "carol");
  // Listed once Skype has added her, as an arrival.
  EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("chat"), "add|" + chat_ + "|carol"); }));
  EXPECT_TRUE(e2e::contains(host().texts("write"), chat_ + "|" + chat_ + "|Carol Singer entered the room."))
      << host().dump_events();
  // A member's real name is the user's full name at Skype.
  GCharPtr real_name(e2e::protocol_info()->get_cb_real_name(gc_, id_, "alice"));
  EXPECT_STREQ(real_name.get(), "Alice Liddell");

  skype_set_chat_topic(gc_, id_, "100% <b>x</b> & y");
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(conv_)), "100% <b>x</b> & y");
  EXPECT_TRUE(e2e::contains(host().texts("write"),
                            chat_ + "|testuser|Test User has changed the topic to: 100% &lt;b&gt;x&lt;/b&gt; &amp; y"));
  const Lines sent = commands_from("CHATMESSAGE");
  EXPECT_TRUE(host::contains_in_order(
      all_commands(), {"CHATMESSAGE " + chat_ + " hi all", "ALTER CHAT " + chat_ + " ADDMEMBERS carol",
                       "ALTER CHAT " + chat_ + " SETTOPIC 100% <b>x</b> & y"}));
  EXPECT_FALSE(sent.empty());
}

TEST_F(GroupChatTest, ChatsWithoutConversationOrNameSendNothing) {
  // Chats started by the plugin count up from 1000, and this test has just one, so no conversation
  // has this number.
  const int unknown = 4242;
  EXPECT_LT(skype_chat_send(gc_, unknown, "hello", PURPLE_MESSAGE_SEND), 0);
  skype_chat_invite(gc_, unknown, nullptr, "carol");
  skype_set_chat_topic(gc_, unknown, "topic");
  skype_chat_leave(gc_, unknown);
  // A chat conversation that shows no Skype chat.
  PurpleConversation *plain = serv_got_joined_chat(gc_, 77, "not-a-skype-chat");
  skype_chat_send(gc_, 77, "hello", PURPLE_MESSAGE_SEND);
  // Kicking needs a Skype chat and fails without one; leaving succeeds all the same, but sends
  // nothing.
  EXPECT_EQ(command(plain, "kick alice"), PURPLE_CMD_STATUS_FAILED);
  EXPECT_EQ(command(plain, "leave"), PURPLE_CMD_STATUS_OK);
  EXPECT_EQ(all_commands(), Lines{});
}

TEST_F(GroupChatTest, ChatCommandsAndTheirResults) {
  PurpleConversation *im = im_with("bob");
  struct Case {
    PurpleConversation *conv;
    const char *line;
    PurpleCmdStatus status;
    const char *sent;  // "" for nothing
  };
  const Case cases[] = {
      {im, "leave", PURPLE_CMD_STATUS_FAILED, ""},
      {conv_, "kick alice", PURPLE_CMD_STATUS_OK, "KICK alice"},
      {conv_, "kick nobody", PURPLE_CMD_STATUS_OK, "KICK nobody"},  // refused by Skype later
      {conv_, "kickban alice", PURPLE_CMD_STATUS_OK, "KICKBAN alice"},  // gone already
      {conv_, "kick nobody at all", PURPLE_CMD_STATUS_OK, "KICK nobody"},  // the rest is a reason
      {conv_, "topic Tea & cake", PURPLE_CMD_STATUS_OK, "SETTOPIC Tea & cake"},
      {conv_, "topic", PURPLE_CMD_STATUS_OK, ""},  // shows the topic
      {conv_, "leave", PURPLE_CMD_STATUS_OK, "LEAVE"},
  };
  Lines expected;
  for (const Case &c : cases) {
    EXPECT_EQ(command(c.conv, c.line), c.status) << c.line;
    if (c.sent[0] != '\0') expected.push_back("ALTER CHAT " + chat_ + " " + c.sent);
  }
  EXPECT_EQ(all_commands(), expected);
  EXPECT_TRUE(e2e::contains(host().texts("write"), chat_ + "|" + chat_ + "|current topic is: Tea &amp; cake"));
  // Skype's refusals reach the user with its reason, in the chat.
  for (const char *who : {"nobody", "alice"}) {
    const std::string line = chat_ + "|" + chat_ + "|Could not remove " + who + " from the chat: Skype said: ";
    EXPECT_TRUE(host().run_until([&] {
      const Lines &writes = host().texts("write");
      return std::any_of(writes.begin(), writes.end(),
                         [&](const std::string &w) { return w.rfind(line, 0) == 0; });
    })) << who << "\n" << host().dump_events();
  }
  // The departure shows when Skype reports it; the topic line shows once,
  // not again when Skype reports the user's own change.
  ASSERT_TRUE(host().run_until([&] { return purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv_)); }));
  const Lines &writes = host().texts("write");
  EXPECT_EQ(std::count(writes.begin(), writes.end(),
                       chat_ + "|testuser|Test User has changed the topic to: Tea &amp; cake"),
            1);
}

TEST_F(OutgoingTest, TypingNoticesGoToTheReportedStream) {
  struct Case {
    PurpleTypingState state;
    const char *word;
  };
  const Case cases[] = {
      {PURPLE_TYPING, "PURPLE_TYPING"}, {PURPLE_TYPED, "PURPLE_TYPED"}, {PURPLE_NOT_TYPING, "PURPLE_NOT_TYPING"}};
  Lines expected;
  for (const Case &c : cases) {
    EXPECT_EQ(skype_send_typing(gc_, "alice", c.state), 4u);
    expected.insert(expected.end(), {"CREATE APPLICATION libpurple_typing",
                                     "ALTER APPLICATION libpurple_typing CONNECT alice",
                                     std::string("ALTER APPLICATION libpurple_typing DATAGRAM alice:1 ") + c.word});
  }
  // Connecting reported the stream; later notices use it.
  const std::string reported = "APPLICATION libpurple_typing STREAMS alice:";
  std::string stream;
  ASSERT_TRUE(host().run_until([&] {
    for (const std::string &line : sim().request("STATE"))
      if (line.rfind(reported, 0) == 0) stream = line.substr(reported.size(), line.find(' ', reported.size()) - reported.size());
    return !stream.empty();
  }));
  e2e::settle(host());  // the report handled
  skype_send_typing(gc_, "alice", PURPLE_TYPING);
  skype_send_typing(gc_, "not one word", PURPLE_TYPING);  // sends nothing
  Lines sent = all_commands();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(Lines(sent.begin(), sent.begin() + 9), expected);
  EXPECT_EQ(sent.back(), "ALTER APPLICATION libpurple_typing DATAGRAM alice:" + stream + " PURPLE_TYPING");
}

// The seconds of the timers that libpurple adds while a test records them.
std::vector<guint> *timer_seconds = nullptr;
guint (*host_timeout_add_seconds)(guint, GSourceFunc, gpointer) = nullptr;
// Notes the interval and passes the timer on to the real function, so the timer still works. Both
// pointers above must be set before this is installed.
guint recording_timeout_add_seconds(guint seconds, GSourceFunc function, gpointer data) {
  timer_seconds->push_back(seconds);
  return host_timeout_add_seconds(seconds, function, data);
}

TEST_F(OutgoingTest, TypingNoticesFromABuddyAndStreamReports) {
  PurpleConvIm *im = PURPLE_CONV_IM(im_with("alice"));
  // A typing notice lasts 10 seconds unless another one follows.
  std::vector<guint> seconds;
  timer_seconds = &seconds;
  PurpleEventLoopUiOps *loop = purple_eventloop_get_ui_ops();
  host_timeout_add_seconds = loop->timeout_add_seconds;
  loop->timeout_add_seconds = recording_timeout_add_seconds;
  sim().console("type alice");
  const bool typing =
      host().run_until([&] { return purple_conv_im_get_typing_state(im) == PURPLE_TYPING; });
  loop->timeout_add_seconds = host_timeout_add_seconds;
  ASSERT_TRUE(typing);
  EXPECT_EQ(seconds, std::vector<guint>{10});
  struct Case {
    const char *notification;
    PurpleTypingState state;  // after it
  };
  const Case cases[] = {
      {"APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPED", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM alice:1 SOMETHING", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM alice", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM alice:1", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM ", PURPLE_TYPED},
      {"APPLICATION other_app DATAGRAM alice:1 PURPLE_NOT_TYPING", PURPLE_TYPED},
      {"APPLICATION libpurple_typing OTHER alice:1 PURPLE_NOT_TYPING", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_NOT_TYPING", PURPLE_NOT_TYPING},
      {"APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING", PURPLE_TYPING},
  };
  for (const Case &c : cases) {
    notify(c.notification);
    EXPECT_EQ(purple_conv_im_get_typing_state(im), c.state) << c.notification;
  }

  notify("APPLICATION libpurple_typing STREAMS alice:4 bob:5 carol");  // carol has no stream
  notify("APPLICATION libpurple_typing STREAMS dave:x");               // not a stream number
  notify("APPLICATION libpurple_typing STREAMS ");
  // The list ends at its first incomplete pair.
  notify("APPLICATION libpurple_typing STREAMS erin:6 frank: gina:7");
  // The user's notices go to the reported streams, the others to stream 1;
  // sent before the client's own reports of these connections are read.
  sim().clear_log();
  Lines datagrams;
  for (const char *contact : {"alice", "bob", "carol", "dave", "erin", "frank", "gina"}) {
    skype_send_typing(gc_, contact, PURPLE_TYPING);
    datagrams.push_back(std::string("ALTER APPLICATION libpurple_typing DATAGRAM ") + contact);
  }
  const char *const streams[] = {"4", "5", "1", "1", "6", "1", "1"};
  for (std::size_t i = 0; i < datagrams.size(); ++i) datagrams[i] += std::string(":") + streams[i] + " PURPLE_TYPING";
  Lines sent;
  for (const std::string &c : all_commands())
    if (c.find(" DATAGRAM ") != std::string::npos) sent.push_back(c);
  EXPECT_EQ(sent, datagrams);
}

// The streams the client reports last for the session: nothing of them is
// saved in the account, and what earlier versions saved there goes at login.
TEST_F(OutgoingTest, TypingStreamsLastTheSessionAndAreNotSavedInTheAccount) {
  const auto relogin = [&] {
    host().disconnect(acct_);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct_); }));
    host().connect(acct_);
    ASSERT_TRUE(e2e::synced(host(), acct_));
    gc_ = purple_account_get_connection(acct_);
  };
  const auto datagram_to_alice = [&] {
    sim().clear_log();
    skype_send_typing(gc_, "alice", PURPLE_TYPING);
    for (const std::string &c : all_commands())
      if (c.rfind("ALTER APPLICATION libpurple_typing DATAGRAM ", 0) == 0) return c;
    return std::string();
  };
  purple_account_set_string(acct_, "stream-alice", "9");
  purple_account_set_string(acct_, "stream-zed", "3");
  purple_account_set_string(acct_, "streamer", "kept");  // not a stream
  relogin();
  EXPECT_STREQ(purple_account_get_string(acct_, "stream-alice", "-"), "-");
  EXPECT_STREQ(purple_account_get_string(acct_, "stream-zed", "-"), "-");
  EXPECT_STREQ(purple_account_get_string(acct_, "streamer", "-"), "kept");
  EXPECT_EQ(datagram_to_alice(), "ALTER APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING");

  notify("APPLICATION libpurple_typing STREAMS alice:4");
  EXPECT_STREQ(purple_account_get_string(acct_, "stream-alice", "-"), "-");
  EXPECT_EQ(datagram_to_alice(), "ALTER APPLICATION libpurple_typing DATAGRAM alice:4 PURPLE_TYPING");
  notify("APPLICATION libpurple_typing STREAMS alice:4");  // the client's own report came since
  relogin();
  EXPECT_EQ(datagram_to_alice(), "ALTER APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING");
}

// A message the user writes here is known: Skype's answer to the
// CHATMESSAGE command names it, and its report that it was sent is neither
// read back nor marked seen. One written elsewhere (here: sent past the
// plugin's own sending) is read and marked as before. What the user sees
// is the same: the dialog shows libpurple's own copy once, the chat shows
// the message once, as sent.
TEST_F(GroupChatTest, AMessageWrittenHereIsOneCommandAndNotReadBack) {
  PurpleConversation *im = im_with("bob");
  purple_conv_im_send(PURPLE_CONV_IM(im), "first");
  ASSERT_TRUE(host().run_until([&] { return skype_conversation_chat_name(im) != nullptr; }));
  const std::string dialog = skype_conversation_chat_name(im);
  struct Case {
    const char *text;
    bool in_chat;
    bool written_here;
    const char *shown;  // the end of the one message event
  };
  const Case cases[] = {
      {"to bob", false, true, "bob|bob|send|"},
      {"to all", true, true, "|testuser|send|"},
      {"/me waves", true, true, "|testuser|send|"},
      {"from my phone", true, false, "|testuser|send|"},
  };
  // A command sent while the last round of quiet() was answered reaches
  // the client's log one round later.
  const auto all_sent = [&] { return e2e::quiet(host(), sim()) && e2e::settle(host()); };
  for (const Case &c : cases) {
    ASSERT_TRUE(all_sent());
    sim().clear_log();
    host().clear_events();
    const std::string chat = c.in_chat ? chat_ : dialog;
    // Written elsewhere: sent past the plugin's numbering, as another program would.
    if (!c.written_here) skype_channel_send("CHATMESSAGE " + chat + " " + c.text);
    else if (c.in_chat) EXPECT_EQ(skype_chat_send(gc_, id_, c.text, PURPLE_MESSAGE_SEND), 1);
    else purple_conv_im_send(PURPLE_CONV_IM(im), c.text);
    if (!c.written_here)
      host().run_until([&] { return count_starting(sim().received_commands(), "SET CHATMESSAGE ") > 0; });
    ASSERT_TRUE(all_sent());
    Lines sent = sim().received_commands();
    sent.erase(std::remove(sent.begin(), sent.end(), "PING"), sent.end());
    const std::string message = "CHATMESSAGE " + chat + " " + c.text;
    if (c.written_here) {
      EXPECT_EQ(sent, Lines{message}) << c.text;
    } else {
      EXPECT_EQ(count_starting(sent, "GET CHATMESSAGE "), 5) << c.text;
      EXPECT_EQ(count_starting(sent, "SET CHATMESSAGE "), 1) << c.text;
    }
    const Lines &shown = host().texts("message");
    ASSERT_EQ(shown.size(), 1u) << c.text << "\n" << host().dump_events();
    EXPECT_NE(shown[0].find(c.shown), std::string::npos) << shown[0];
    EXPECT_TRUE(e2e::ends_with(shown[0], std::string("|") + c.text)) << shown[0];
    if (c.in_chat) {
      EXPECT_EQ(shown[0].rfind(chat_ + "|", 0), 0u) << shown[0];
    }
  }
}

// A message's life follows Skype's: shown at once, and then what Skype did
// with it. A time-out is no failure (Skype may send the message late, as a
// client that hung does once it thaws): the user hears that it is not
// confirmed yet, then that it was sent after all or not sent, and it is
// sent once, whatever happens.
TEST_F(GroupChatTest, WhatBecomesOfAMessageIsToldAsSkypeReportsIt) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  PurpleConversation *im = im_with("alice");
  purple_conv_im_send(PURPLE_CONV_IM(im), "hello");
  ASSERT_TRUE(host().run_until([&] { return skype_conversation_chat_name(im) != nullptr; }));
  const std::string dialog = skype_conversation_chat_name(im);
  // fails_late and sends_after_sending: the client answers late, has the
  // message SENDING, then reports it FAILED or SENT.
  enum class Client { answers, refuses, sends_late, fails_late, sends_after_sending };
  struct Case {
    bool in_chat;
    const char *text;
    Client client;
    Lines told;  // "<flags>|<text>" in the conversation
  };
  const std::string not_confirmed =
      "system|Not confirmed yet: &quot;late&quot;<BR>Skype did not answer in time. It may still "
      "send the message: do not send it again.";
  const Case cases[] = {
      {false, "answered", Client::answers, {"send|answered"}},
      {false, "refused", Client::refuses,
       {"send|refused",
        "error|Message not sent: &quot;refused&quot;<BR>Skype said: simulated error (error 9901)"}},
      {false, "late", Client::sends_late,
       {"send|late", not_confirmed, "system|Sent after all: &quot;late&quot;"}},
      {false, "late", Client::fails_late,
       {"send|late", not_confirmed,
        "error|Message not sent: &quot;late&quot;<BR>Skype could not send it."}},
      {false, "late", Client::sends_after_sending,
       {"send|late", not_confirmed, "system|Sent after all: &quot;late&quot;"}},
      // A chat shows the user's message when Skype reports it sent.
      {true, "answered", Client::answers, {"send|answered"}},
      {true, "late", Client::sends_late,
       {not_confirmed, "system|Sent after all: &quot;late&quot;", "send|late"}},
      {true, "late", Client::fails_late,
       {not_confirmed, "error|Message not sent: &quot;late&quot;<BR>Skype could not send it."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in_chat ? "chat: " : "dialog: ") + c.text);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    sim().clear_log();
    host().clear_events();
    const std::string chat = c.in_chat ? chat_ : dialog;
    const auto told = [&] {
      Lines lines;
      for (const std::string &m : host().texts("message")) {
        if (m.rfind(chat + "|", 0) != 0 && m.rfind("alice|", 0) != 0) continue;
        const std::size_t flags = m.find('|', m.find('|') + 1) + 1;
        const std::size_t time = m.find('|', flags);
        lines.push_back(m.substr(flags, time - flags) + m.substr(m.find('|', time + 1)));
      }
      return lines;
    };
    if (c.client == Client::refuses) sim().error_for("CHATMESSAGE *");
    const bool held = c.client == Client::fails_late || c.client == Client::sends_after_sending;
    if (held) sim().console("holdsending on");
    const bool late = c.client == Client::sends_late || held;
    if (late) sim().freeze(true);
    if (c.in_chat) skype_chat_send(gc_, id_, c.text, PURPLE_MESSAGE_SEND);
    else purple_conv_im_send(PURPLE_CONV_IM(im), c.text);
    if (late) {
      ASSERT_TRUE(host().run_until([&] { return e2e::contains(told(), not_confirmed); }))
          << host().dump_events();
      sim().freeze(false);
    }
    if (held) {
      // Skype took the message late and has it on its way; then it fails
      // or goes out.
      ASSERT_TRUE(e2e::quiet(host(), sim()));
      std::string id;
      for (const sim::SimChat &known : sim().chats())
        for (const sim::SimChatMessage &m : known.messages)
          if (known.name == chat && m.body == c.text && m.status == "SENDING") id = m.id;
      ASSERT_FALSE(id.empty());
      sim().console("msgstatus " + id + (c.client == Client::fails_late ? " FAILED" : " SENT"));
    }
    EXPECT_TRUE(host().run_until([&] { return told().size() >= c.told.size(); })) << host().dump_events();
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(told(), c.told) << host().dump_events();
    EXPECT_EQ(count_starting(sim().received_commands(), "CHATMESSAGE " + chat + " "), 1);
    sim().clear_rules();
    sim().console("holdsending off");
  }
}

// Skype names may hold colons ("live:" accounts), and a stream's name is the
// contact's name, a colon and the stream number: it splits at its last colon.
class ColonNamesTest : public OutgoingTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "colons.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:live:bob.x]\nONLINESTATUS=ONLINE\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\n");
  }
  int friends() const override { return 2; }
  std::string stream_of(const char *contact) {
    const std::string stream = skype_typing_stream_of(gc_, contact);
    return stream.empty() ? "-" : stream;
  }
  PurpleTypingState typing_of(const char *who) {
    PurpleConversation *conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who, acct_);
    return conv != nullptr ? purple_conv_im_get_typing_state(PURPLE_CONV_IM(conv)) : PURPLE_NOT_TYPING;
  }
};

TEST_F(ColonNamesTest, StreamNamesSplitAtTheirLastColon) {
  im_with("live:bob.x");
  struct Case {
    const char *notification;
    const char *bob_stream, *alice_stream;  // the streams known after it
    PurpleTypingState bob_typing;
  };
  const Case cases[] = {
      {"APPLICATION libpurple_typing STREAMS live:bob.x:3 alice:5", "3", "5", PURPLE_NOT_TYPING},
      {"APPLICATION libpurple_typing DATAGRAM live:bob.x:3 PURPLE_TYPED", "3", "5", PURPLE_TYPED},
      {"APPLICATION libpurple_typing STREAMS alice:6 live:bob.x:7", "7", "6", PURPLE_TYPED},
      {"APPLICATION libpurple_typing DATAGRAM live:bob.x:7 PURPLE_TYPING", "7", "6", PURPLE_TYPING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notification);
    notify(c.notification);
    EXPECT_EQ(stream_of("live:bob.x"), c.bob_stream);
    EXPECT_EQ(stream_of("alice"), c.alice_stream);
    EXPECT_EQ(typing_of("live:bob.x"), c.bob_typing);
  }
  // Nothing went to a contact called "live".
  EXPECT_EQ(stream_of("live"), "-");
  EXPECT_EQ(purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, "live", acct_), nullptr);

  // Through the client both ways: its stream to bob, then the user's notice on it.
  sim().console("stoptype live:bob.x");
  ASSERT_TRUE(host().run_until([&] { return stream_of("live:bob.x") == "1"; }));
  skype_send_typing(gc_, "live:bob.x", PURPLE_TYPING);
  EXPECT_TRUE(host().run_until([&] {
    return e2e::contains(sim().datagrams(), "live:bob.x:1 PURPLE_TYPING");
  })) << testing::PrintToString(sim().datagrams());
}

}  // namespace
