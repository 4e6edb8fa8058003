// SPDX-License-Identifier: GPL-2.0-or-later
// Incoming chat and instant messages: which are shown where, with which
// author, flags and time; the conversations they open; membership, topics
// and titles; the seen marks; and what reaches libpurple as markup.
#include "e2e_support.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"
#include "channel/skype_requests.h"
#include "conversations/message_events.h"
#include "plugin/dispatcher.h"
#include "conversations/chats.h"
#include "conversations/conversations.h"

#include <conversation.h>
#include <signals.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kGroup = "#testuser/$g1";
constexpr const char *kAliceDialog = "#alice/$testuser;d1";
constexpr const char *kBobDialog = "#testuser/$bob;d2";
constexpr const char *kMarkup = "100% <b>x</b> & y";
constexpr const char *kEscapedMarkup = "100% &lt;b&gt;x&lt;/b&gt; &amp; y";

std::string message_section(int id, const char *chat, const char *from, const char *type,
                            const char *body, const std::string &extra = "") {
  return "[message:" + std::to_string(id) + "]\nCHATNAME=" + chat + "\nFROM_HANDLE=" + from +
         "\nTYPE=" + type + "\nBODY=" + body + "\nTIMESTAMP=" + std::to_string(1500000000 + id) +
         "\nSTATUS=READ\n" + extra;
}

class IncomingTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini", profile());
  }

  virtual std::string profile() const {
    return std::string(
               "[profile]\nhandle=testuser\n"
               "[user:alice]\nONLINESTATUS=ONLINE\n[user:bob]\nONLINESTATUS=ONLINE\n"
               "[user:carol]\nONLINESTATUS=ONLINE\n"
               "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Plans\n"
               "[chat:#alice/$testuser;d1]\nMEMBERS=alice testuser\nSTATUS=DIALOG\n"
               "[chat:#testuser/$bob;d2]\nMEMBERS=testuser bob\nSTATUS=LEGACY_DIALOG\n"
               "[chat:#carol/$testuser;d3]\nMEMBERS=\nSTATUS=DIALOG\n"
               "[chat:#x&y<b>/$%s%n;z]\nMEMBERS=testuser alice <b>eve</b>\nSTATUS=MULTI_SUBSCRIBED\nTOPIC=" +
               std::string(kMarkup) + "\n[chat:#testuser/$empty]\nMEMBERS=\nSTATUS=MULTI_SUBSCRIBED\n") +
           message_section(11, kGroup, "alice", "SAID", "said it") +
           message_section(12, kGroup, "bob", "TEXT", "texted it") +
           message_section(13, kGroup, "alice", "EMOTED", "waves") +
           message_section(14, kGroup, "testuser", "SAID", "mine") +
           message_section(15, kGroup, "alice", "POSTEDCONTACTS", "") +
           message_section(18, kGroup, "alice", "SETROLE", "") +
           message_section(16, kGroup, "alice", "SAID", "read one") +
           message_section(17, kGroup, "alice", "SAID", "still sending") +
           message_section(21, kAliceDialog, "alice", "SAID", "from alice") +
           message_section(22, kAliceDialog, "alice", "SAID", "alice again") +
           message_section(23, kBobDialog, "bob", "SAID", "from bob") +
           message_section(24, kBobDialog, "testuser", "SAID", "to bob") +
           message_section(25, "#carol/$testuser;d3", "carol", "SAID", "from carol") +
           message_section(26, kAliceDialog, "alice", "SETTOPIC", "dialog topic") +
           message_section(31, kGroup, "alice", "SAID", kMarkup) +
           message_section(32, kGroup, "alice", "SAID", "%s%n") +
           message_section(33, kGroup, "bob", "SETTOPIC", kMarkup) +
           message_section(34, kAliceDialog, "alice", "EMOTED", kMarkup) +
           message_section(35, "#x&y<b>/$%s%n;z", "alice", "SAID", "odd name") +
           message_section(36, "#testuser/$empty", "alice", "SAID", "nobody here") +
           message_section(37, "#x&y<b>/$%s%n;z", "alice", "LEFT", "", "LEAVEREASON=%s%n\n") +
           message_section(41, kGroup, "alice", "LEFT", "", "LEAVEREASON=" + std::string(kMarkup) + "\n") +
           message_section(42, kGroup, "alice", "KICKBANNED", "", "USERS=bob alice\n") +
           message_section(43, kGroup, "testuser", "LEFT", "", "LEAVEREASON=UNSUBSCRIBE\n") +
           message_section(44, kGroup, "carol", "LEFT", "", "LEAVEREASON=UNSUBSCRIBE\n") +
           message_section(45, kGroup, "alice", "KICKED", "", "USERS=carol\n") +
           // No time stamp at all.
           "[message:46]\nCHATNAME=#testuser/$empty\nFROM_HANDLE=alice\nTYPE=SAID\nBODY=no time\n"
           "TIMESTAMP=0\nSTATUS=READ\n" +
           // Names no Skype user can have, in each role.
           "[chat:#testuser/$odd]\nMEMBERS=testuser alice evil<b> \nSTATUS=MULTI_SUBSCRIBED\n"
           "[chat:#bad<i>/$testuser;d9]\nMEMBERS=bad<i> testuser\nSTATUS=DIALOG\n" +
           message_section(51, kGroup, "evil guy <b>", "SAID", "forged") +
           message_section(52, kGroup, "", "SAID", "nobody wrote this") +
           message_section(53, kGroup, "alice", "ADDEDMEMBERS", "", "USERS=carol <i>x</i> _y\n") +
           message_section(54, kGroup, "alice", "KICKED", "", "USERS=<i>x</i>\n") +
           message_section(55, "#testuser/$odd", "alice", "SAID", "odd members") +
           message_section(56, "#bad<i>/$testuser;d9", "alice", "SAID", "odd partner") +
           message_section(57, kGroup, "bob/x", "LEFT", "") +
           message_section(61, kGroup, "bob", "LEFT", "", "LEAVEREASON=bye\x07\x1b[0m\n");
  }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    clear_events();
  }

  // Hands the notification to the plugin, then waits until it has read
  // what the notification needs: its last query was answered or timed out.
  void notify(const std::string &text) {
    skype_handle_received_message(g_strdup(text.c_str()));
    wait_read();
  }
  void wait_read(int timeout_ms = 15000) {
    PurpleConnection *gc = purple_account_get_connection(acct_);
    host().run_until([&] { return skype_requests_outstanding(gc) == 0; }, timeout_ms);
  }
  void receive(int id) { notify("CHATMESSAGE " + std::to_string(id) + " STATUS RECEIVED"); }

  // Runs a console command of the simulator; the id of the message it made.
  std::string console(const std::string &line) {
    const Lines out = sim().request("CONSOLE " + line);
    if (out.empty() || out[0].rfind("message ", 0) != 0) return "";
    return out[0].substr(8, out[0].find(' ', 8) - 8);
  }

  PurpleConnection *gc() { return purple_account_get_connection(acct_); }
  // How often the client was asked this, since the log was last cleared.
  std::size_t asked(const std::string &command) {
    const Lines log = sim().received_commands();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), command));
  }
  // The number the plugin's next request takes: requests are numbered in turn.
  static SkypeRequestId next_request_number() { return skype_request_later(nullptr, nullptr) + 1; }

  Lines seen_marks_so_far() {
    Lines marks;
    for (const std::string &c : sim().received_commands())
      if (c.rfind("SET CHATMESSAGE ", 0) == 0) marks.push_back(c.substr(16, c.size() - 16 - 5));
    return marks;
  }
  // Seen marks sent so far; waits for the one of `last` first (commands sent
  // without waiting reach the client in order).
  Lines seen_marks(const std::string &last) {
    const Lines all = e2e::commands_after(host(), sim(), "SET CHATMESSAGE " + last + " SEEN");
    Lines marks;
    for (const std::string &c : all)
      if (c.rfind("SET CHATMESSAGE ", 0) == 0) marks.push_back(c.substr(16, c.size() - 16 - 5));
    return marks;
  }

  // The messages someone wrote: without the lines that have no author (the
  // topic as a chat opens, arrivals and departures).
  const Lines &messages() {
    const Lines &all = host().texts("message");
    for (; seen_ < all.size(); ++seen_) {
      const std::string &m = all[seen_];
      const std::string conversation = m.substr(0, m.find('|'));
      if (m.rfind(conversation + "|" + conversation + "|system|", 0) != 0) authored_.push_back(m);
    }
    return authored_;
  }
  void clear_events() {
    host().clear_events();
    authored_.clear();
    seen_ = 0;
  }
  bool wait_messages(std::size_t count, int timeout_ms = 5000) {
    return host().run_until([&] { return messages().size() >= count; }, timeout_ms);
  }

  PurpleConversation *chat_conversation(const char *name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, name, acct_);
  }
  PurpleConversation *im_conversation(const char *name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name, acct_);
  }
  // A message event holding `part` and ending in `text`.
  bool shown(const std::string &part, const std::string &text) {
    for (const std::string &m : host().texts("message"))
      if (m.find(part) != std::string::npos && e2e::ends_with(m, text)) return true;
    return false;
  }
  bool shown(const std::string &text) { return shown("", text); }
  std::string when(int id) { return std::to_string(1500000000 + id); }
  Lines chat_events() { return host().texts("chat"); }

 private:
  Lines authored_;
  std::size_t seen_ = 0;
};

TEST_F(IncomingTest, StatusAndTypeDecideWhatIsShownAndMarkedSeen) {
  struct Case {
    int id;
    const char *status;
    const char *shown;  // the message event, "" for none
  };
  const Case cases[] = {
      {11, "RECEIVED", "alice|recv|said it"},
      {12, "RECEIVED", "bob|recv|texted it"},
      {13, "RECEIVED", "alice|recv|/me waves"},
      {14, "SENT", "testuser|send|mine"},
      {15, "RECEIVED", ""},  // a type that shows nothing is still marked seen
      {16, "READ", ""},      // other statuses: nothing at all
      {17, "SENDING", ""},
  };
  Lines expected_shown;
  for (const Case &c : cases) {
    notify("CHATMESSAGE " + std::to_string(c.id) + " STATUS " + c.status);
    if (c.shown[0] != '\0') {
      std::string shown = c.shown;
      const auto second_bar = shown.find('|', shown.find('|') + 1);
      expected_shown.push_back(std::string(kGroup) + "|" + shown.substr(0, second_bar) + "|" +
                               when(c.id) + shown.substr(second_bar));
    }
  }
  receive(12);  // handled before: shown once only, sends nothing more
  receive(21);
  EXPECT_EQ(seen_marks("21"), (Lines{"11", "12", "13", "14", "15", "21"}));
  Lines group_messages;
  for (const std::string &m : messages())
    if (m.rfind(kGroup, 0) == 0) group_messages.push_back(m);
  EXPECT_EQ(group_messages, expected_shown);
}

// What the plugin does not show, a chat message of another type or a
// notification of an object it knows nothing of, gets one debug line each.
TEST_F(IncomingTest, WhatNothingShowsGetsOneDebugLineEach) {
  struct Case {
    std::string notification;
    std::string logged;
  };
  std::string long_word;  // a word of many two-byte characters, named whole
  for (int i = 0; i < 45; ++i) long_word += "\u00c4";
  const Case cases[] = {
      {"CHATMESSAGE 15 STATUS RECEIVED", "Chat message 15 of type POSTEDCONTACTS is not shown\n"},
      {"CHATMESSAGE 18 STATUS RECEIVED", "Chat message 18 of type SETROLE is not shown\n"},
      {"VOICEMAIL 3 STATUS DOWNLOADING", "No handler for notifications of VOICEMAIL; dropped\n"},
      {"SMS 9 STATUS COMPOSING", "No handler for notifications of SMS; dropped\n"},
      {long_word + " 1 2 3", "No handler for notifications of " + long_word + "; dropped\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notification);
    sim().inject(c.notification);
    EXPECT_TRUE(e2e::logged(host(), c.logged));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    const Lines &lines = host().debug_lines("skype");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logged), 1);
  }
  // Notifications of known objects are not among them.
  const Lines &lines = host().debug_lines("skype");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) { return line.rfind("No handler", 0) == 0; }),
            3);
}

TEST_F(IncomingTest, GroupChatOpensOnceWithMembersAndTopicNumberedFromZero) {
  receive(11);
  PurpleConversation *conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv)), 0);
  EXPECT_STREQ(skype_conversation_chat_name(conv), kGroup);
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(conv)), "Plans");
  Lines added = chat_events();
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (Lines{std::string("add|") + kGroup + "|alice", std::string("add|") + kGroup + "|bob",
                          std::string("add|") + kGroup + "|testuser"}));
  // Members already there are not announced as arrivals.
  EXPECT_EQ(messages(), (Lines{std::string(kGroup) + "|alice|recv|" + when(11) + "|said it"}));

  receive(12);
  EXPECT_EQ(host().texts("conversation").size(), 1u);
  EXPECT_EQ(seen_marks("12"), (Lines{"11", "12"}));
  const Lines commands = sim().received_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("GET CHAT ") + kGroup + " STATUS"), 1);

  // Once the conversation is gone the chat opens again, with the next number.
  purple_conversation_destroy(conv);
  receive(13);
  conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv)), 1);
}

TEST_F(IncomingTest, DialogsShowAsConversationsWithThePartner) {
  receive(21);  // alice listed first
  receive(23);  // the user listed first: bob is the partner
  receive(24);  // the user's own, written elsewhere: shown as the user's
  receive(25);  // no members: shown as a message of its author
  EXPECT_EQ(seen_marks("25"), (Lines{"21", "23", "24", "25"}));
  EXPECT_EQ(messages(), (Lines{"alice|alice|recv|" + when(21) + "|from alice",
                               "bob|bob|recv|" + when(23) + "|from bob",
                               "bob|bob|send|" + when(24) + "|to bob",
                               "carol|carol|recv|" + when(25) + "|from carol"}));
  // serv_got_im opened the conversation, which the message tied to its chat.
  ASSERT_NE(im_conversation("alice"), nullptr);
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("alice")), kAliceDialog);
  receive(22);
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("alice")), kAliceDialog);
  // The user's own message tied bob's conversation, where the user is listed first.
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("bob")), kBobDialog);
  EXPECT_EQ(chat_conversation(kAliceDialog), nullptr);

  receive(26);  // a topic change in a dialog shows nothing
  EXPECT_EQ(seen_marks("26").back(), "26");
  EXPECT_EQ(messages().size(), 5u);
}

TEST_F(IncomingTest, MembersJoinLeaveAndAreKickedTopicAndTitleChange) {
  const std::string said = console("chat 1 alice hello");
  ASSERT_TRUE(wait_messages(1)) << host().dump_events();
  PurpleConversation *conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  clear_events();

  console("addmember 1 alice carol bob");  // bob is there already: added once
  ASSERT_TRUE(host().run_until([&] { return purple_conv_chat_find_user(chat, "carol"); }));
  EXPECT_EQ(chat_events(), (Lines{std::string("add|") + kGroup + "|carol"}));
  EXPECT_TRUE(shown("|system|", "|carol entered the room."));  // an arrival, announced

  console("topic 1 bob Tea at five");
  ASSERT_TRUE(wait_messages(1));
  EXPECT_STREQ(purple_conv_chat_get_topic(chat), "Tea at five");
  EXPECT_TRUE(e2e::ends_with(messages()[0], "|bob has changed the topic to: Tea at five"));
  EXPECT_NE(messages()[0].find("|bob|recv,system|"), std::string::npos) << messages()[0];

  sim().request("CONSOLE notify CHAT " + std::string(kGroup) + " FRIENDLYNAME Tea party");
  ASSERT_TRUE(host().run_until([&] { return std::string(purple_conversation_get_title(conv)) == "Tea party"; }));
  notify("CHAT #nobody/$none FRIENDLYNAME Nothing");  // no conversation: nothing happens

  console("kick 1 alice carol");
  console("leave 1 bob");
  ASSERT_TRUE(host().run_until([&] { return !purple_conv_chat_find_user(chat, "bob"); }));
  EXPECT_FALSE(purple_conv_chat_find_user(chat, "carol"));
  EXPECT_TRUE(purple_conv_chat_find_user(chat, "alice"));

  // Departures of those who are not there (any more) change nothing.
  host().clear_events();
  receive(44);  // carol, kicked before, leaves
  receive(45);  // and is kicked again
  receive(42);  // alice and bob banned: only alice is still there
  EXPECT_FALSE(purple_conv_chat_find_user(chat, "alice"));
  EXPECT_FALSE(purple_conv_chat_has_left(chat));
  EXPECT_EQ(chat_events(), (Lines{std::string("remove|") + kGroup + "|alice"}));
  // libpurple writes the departures with the reason, which it escapes itself.
  EXPECT_EQ(host().texts("write"),
            (Lines{std::string(kGroup) + "|" + kGroup + "|alice left the room (kicked and banned by alice)."}));
  receive(43);  // the user left
  EXPECT_TRUE(purple_conv_chat_has_left(chat));
  EXPECT_FALSE(purple_conv_chat_find_user(chat, "testuser"));
  // The user was the last one listed: the chat's list goes with the user.
  EXPECT_EQ(chat_events(), (Lines{std::string("remove|") + kGroup + "|alice",
                                  std::string("remove|") + kGroup + "|testuser"}));
  // libpurple writes the departures with the reason, which it escapes itself.
  EXPECT_TRUE(shown("|system|", "|alice left the room (kicked and banned by alice)."));
  EXPECT_TRUE(shown("|system|", "|You left the chat."));
  EXPECT_EQ(purple_conv_chat_get_users(chat), nullptr);
}

TEST_F(IncomingTest, TextsFromSkypeReachTheConversationEscaped) {
  for (int id : {31, 32, 33, 34, 41, 35, 37}) receive(id);
  const std::string edited = console("edit 31 " + std::string(kMarkup) + " %s%n");
  ASSERT_TRUE(host().run_until([&] {
    for (const std::string &m : messages())
      if (m.find("(edited)") != std::string::npos) return true;
    return false;
  })) << host().dump_events();
  // The texts: what follows the last field separator (the conversation name
  // of the odd chat holds "<b>", a name and no markup).
  for (const std::string &event : host().texts("message"))
    EXPECT_EQ(event.substr(event.rfind('|')).find("<b>"), std::string::npos) << event;
  EXPECT_TRUE(shown(std::string("|alice|recv|") + when(31) + "|" + kEscapedMarkup));
  EXPECT_TRUE(shown("|%s%n"));
  EXPECT_TRUE(shown(std::string("bob has changed the topic to: ") + kEscapedMarkup));
  EXPECT_TRUE(shown(std::string("|/me ") + kEscapedMarkup));
  EXPECT_TRUE(shown(std::string("|") + kEscapedMarkup + " %s%n (edited)"));
  EXPECT_TRUE(shown("|odd name"));
  EXPECT_TRUE(shown(std::string("|alice left the room (") + kEscapedMarkup + ")."));
  EXPECT_TRUE(shown("|alice left the room (%s%n)."));
  // The topic itself is plain text for libpurple, as are names and titles.
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(chat_conversation(kGroup))), kMarkup);
  PurpleConversation *odd = chat_conversation("#x&y<b>/$%s%n;z");
  ASSERT_NE(odd, nullptr);
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(odd)), kMarkup);
}

// Control characters other than tab and line feed are dropped from every
// text, both ways: a "\x01VERSION\x01" from a contact would be a CTCP request
// on IRC, and an IRC client's automatic answer would go back as a message.
TEST_F(IncomingTest, ControlCharactersAreDroppedBothWays) {
  receive(11);  // the group chat opens
  host().clear_events();
  struct Incoming {
    std::string console;  // what the client is made to send
    std::string shown;    // the end of the message event
  };
  const Incoming incoming[] = {
      {"say alice \x01VERSION\x01", "|VERSION"},
      {"chat 1 bob a\tb\x07" "c\x1b[31md", "|a\tbc[31md"},
      {"chat 1 bob line one\x0d\x0bline two\x7f\xc2\x85", "|line oneline two"},
      {"chatemote 1 bob \x01" "ACTION waves\x01", "|/me ACTION waves"},
      {"topic 1 bob new\x07 topic\x01", "|bob has changed the topic to: new topic"},
  };
  Lines ids;
  for (const Incoming &c : incoming) {
    const std::size_t before = messages().size();
    ids.push_back(console(c.console));
    ASSERT_TRUE(wait_messages(before + 1)) << c.console << "\n" << host().dump_events();
    EXPECT_TRUE(e2e::ends_with(messages().back(), c.shown)) << c.console << ": " << messages().back();
  }
  PurpleConvChat *chat = PURPLE_CONV_CHAT(chat_conversation(kGroup));
  EXPECT_STREQ(purple_conv_chat_get_topic(chat), "new topic");
  console("edit " + ids[1] + " \x01" "DCC SEND evil.sh 0 0 1\x01");
  receive(61);
  sim().request("CONSOLE notify CHAT " + std::string(kGroup) + " FRIENDLYNAME Tea\x01 party\x1b");
  ASSERT_TRUE(host().run_until([&] { return shown("|DCC SEND evil.sh 0 0 1 (edited)"); }))
      << host().dump_events();
  EXPECT_TRUE(host().run_until(
      [&] { return std::string(purple_conversation_get_title(chat_conversation(kGroup))) == "Tea party"; }));
  EXPECT_TRUE(shown("|bob left the room (bye[0m)."));
  for (const std::string &m : messages())
    for (const char c : m) EXPECT_TRUE(c == '\t' || static_cast<unsigned char>(c) >= ' ') << m;

  struct Outgoing {
    const char *text;     // what the user wrote, in libpurple's markup
    const char *command;  // what the client gets, "" for nothing
  };
  PurpleConnection *gc = purple_account_get_connection(acct_);
  const int id = purple_conv_chat_get_id(chat);
  const Outgoing outgoing[] = {
      {"\x01VERSION irssi\x01", "CHATMESSAGE #testuser/$g1 VERSION irssi"},
      {"a\x07<b>b</b><br>c", "CHATMESSAGE #testuser/$g1 ab\nc"},
      {"\x01\x1b", ""},
  };
  for (const Outgoing &c : outgoing) {
    sim().clear_log();
    EXPECT_EQ(skype_chat_send(gc, id, c.text, PURPLE_MESSAGE_SEND), *c.command != '\0' ? 1 : 0);
    e2e::settle(host());
    const Lines sent = sim().received_commands();
    if (*c.command != '\0') {
      EXPECT_TRUE(e2e::contains(sent, c.command)) << c.text;
    } else {
      for (const std::string &command : sent) EXPECT_NE(command.rfind("CHATMESSAGE ", 0), 0u) << command;
    }
  }
  sim().clear_log();
  purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, "alice");
  skype_conversation_set_chat_name(im_conversation("alice"), kAliceDialog);
  EXPECT_EQ(skype_send_im(gc, "alice", "\x01PING 123\x01", PURPLE_MESSAGE_SEND), 1);
  skype_set_chat_topic(gc, id, "x\x1b[1my\x01");
  const Lines sent = e2e::commands_after(host(), sim(), "ALTER CHAT #testuser/$g1 SETTOPIC x[1my");
  EXPECT_TRUE(e2e::contains(sent, std::string("CHATMESSAGE ") + kAliceDialog + " PING 123"));
  EXPECT_TRUE(e2e::contains(sent, "ALTER CHAT #testuser/$g1 SETTOPIC x[1my"));
}

// Authors, members and partners must be Skype names: anything else would
// reach libpurple as someone who does not exist (an empty author made it
// assert, which ends the test here).
TEST_F(IncomingTest, NamesNoSkypeUserCanHaveAreDroppedInEveryRole) {
  receive(11);  // the group chat is open, with alice, bob and the user
  PurpleConvChat *chat = PURPLE_CONV_CHAT(chat_conversation(kGroup));
  ASSERT_NE(chat, nullptr);
  struct Case {
    int id;
    const char *logged;  // the debug line of the drop
  };
  const Case cases[] = {
      {51, "Dropping the author of 51: not a Skype name\n"},
      {52, "Dropping the author of 52: not a Skype name\n"},
      {53, "Dropping the member of 53: not a Skype name\n"},   // carol is added
      {54, "Dropping the member of 54: not a Skype name\n"},
      {55, "Dropping the member of #testuser/$odd: not a Skype name\n"},  // opens with the others
      {56, "Dropping the partner of #bad<i>/$testuser;d9: not a Skype name\n"},  // alice wrote it
      {57, "Dropping the author of 57: not a Skype name\n"},
  };
  for (const Case &c : cases) {
    receive(c.id);
    EXPECT_TRUE(e2e::logged(host(), c.logged)) << c.id;
  }
  Lines members;
  for (GList *user = purple_conv_chat_get_users(chat); user != nullptr; user = user->next)
    members.push_back(purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy *>(user->data)));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (Lines{"alice", "bob", "carol", "testuser"}));
  PurpleConversation *odd = chat_conversation("#testuser/$odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(odd))), 2u);
  EXPECT_EQ(messages(), (Lines{std::string(kGroup) + "|alice|recv|" + when(11) + "|said it",
                               "#testuser/$odd|alice|recv|" + when(55) + "|odd members",
                               "alice|alice|recv|" + when(56) + "|odd partner"}));
  // The old-style message of someone no Skype user can be.
  const std::string old_style = console("oldsay evil<b> hello");
  EXPECT_TRUE(e2e::logged(host(), "Dropping the partner of " + old_style + ": not a Skype name\n"))
      << host().dump_events();
  EXPECT_EQ(messages().size(), 3u);
}

// A message the client refuses to describe fully is neither shown nor marked
// seen: the client offers it again among the missed messages. Above all, a
// group's message whose chat is unknown is never shown as a private one. A
// refusal to describe the chat itself does not hold the message back.
TEST_F(IncomingTest, RefusedPropertiesLeaveTheMessageUnseenAndShortNotificationsDoNoHarm) {
  struct Case {
    int id;
    const char *refused;
  };
  for (const Case &c : {Case{11, "GET CHATMESSAGE 11 *"}, Case{12, "GET CHATMESSAGE 12 BODY"},
                        Case{13, "GET CHATMESSAGE 13 CHATNAME"},
                        Case{16, "GET CHAT #testuser/$g1 STATUS"}}) {
    sim().error_for(c.refused);
    receive(c.id);
    sim().clear_rules();
  }
  receive(36);  // a chat without members opens empty
  for (const char *text : {"CHATMESSAGE", "CHATMESSAGE 14", "CHATMESSAGE 14 STATUS", "CHAT",
                           "CHAT " "#testuser/$g1", "MESSAGE 5 STATUS", "CHATMESSAGES",
                           "CHATMESSAGE 14 BODY new text"})
    notify(text);
  EXPECT_EQ(seen_marks("36"), (Lines{"16", "36"}));
  EXPECT_EQ(messages(), (Lines{std::string(kGroup) + "|alice|recv|" + when(16) + "|read one",
                               std::string("#testuser/$empty|alice|recv|") + when(36) + "|nobody here"}));
  EXPECT_EQ(im_conversation("alice"), nullptr);
  EXPECT_EQ(im_conversation("bob"), nullptr);
  PurpleConversation *empty = chat_conversation("#testuser/$empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(purple_conv_chat_get_users(PURPLE_CONV_CHAT(empty)), nullptr);
}

// Shown at the time it arrives, not at the start of 1970.
TEST_F(IncomingTest, AMessageWithoutATimeIsShownAtItsArrival) {
  const time_t before = time(nullptr);
  receive(46);
  const time_t after = time(nullptr);
  EXPECT_EQ(seen_marks("46"), (Lines{"46"}));
  ASSERT_EQ(messages().size(), 1u);
  const std::string prefix = "#testuser/$empty|alice|recv|";
  const std::string &shown_message = messages()[0];
  ASSERT_EQ(shown_message.rfind(prefix, 0), 0u) << shown_message;
  EXPECT_TRUE(e2e::ends_with(shown_message, "|no time")) << shown_message;
  const long shown_at = std::stol(shown_message.substr(prefix.size()));
  EXPECT_GE(shown_at, before) << shown_message;
  EXPECT_LE(shown_at, after) << shown_message;
}

TEST_F(IncomingTest, OldStyleMessagesFromThePartnerAndFromTheUsersOtherDevice) {
  console("oldsay alice hello & <b>");
  console("oldmine bob sent elsewhere");
  ASSERT_TRUE(wait_messages(2)) << host().dump_events();
  EXPECT_TRUE(e2e::ends_with(messages()[0], "|hello &amp; &lt;b&gt;"));
  EXPECT_EQ(messages()[0].rfind("alice|alice|recv|", 0), 0u) << messages()[0];
  EXPECT_EQ(messages()[1].rfind("bob|bob|send", 0), 0u) << messages()[1];

  // A property refused: nothing shown, not marked seen.
  sim().error_for("GET MESSAGE * PARTNER_HANDLE");
  const std::string no_partner = console("oldsay carol lost");
  e2e::commands_after(host(), sim(), "GET MESSAGE " + no_partner + " TIMESTAMP");
  sim().clear_rules();
  const std::string last = console("oldsay carol last");
  const Lines commands = e2e::commands_after(host(), sim(), "SET MESSAGE " + last + " SEEN");
  EXPECT_FALSE(e2e::contains(commands, "SET MESSAGE " + no_partner + " SEEN"));
  // An authorisation request that an old client sent as a message shows
  // nothing, and is marked seen.
  const std::string auth = console("oldauth dave please add me");
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "SET MESSAGE " + auth + " SEEN"),
                            "SET MESSAGE " + auth + " SEEN"));
  notify("MESSAGE 77 STATUS SENT");
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "SET MESSAGE 77 SEEN"),
                            "SET MESSAGE 77 SEEN"));
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(IncomingTest, ASilentClientStopsTheHandlerAndTheMessageIsReadWhenItAnswers) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  sim().no_reply_for("GET CHATMESSAGE 11 *");
  receive(11);
  EXPECT_TRUE(skype_client_unresponsive());
  e2e::settle(host());
  EXPECT_FALSE(e2e::contains(sim().received_commands(), std::string("GET CHAT ") + kGroup + " STATUS"));
  EXPECT_TRUE(messages().empty());
  sim().clear_rules();
  receive(21);  // the client answers again: 11 is read again, once
  EXPECT_EQ(seen_marks("11"), (Lines{"21", "11"}));
  EXPECT_EQ(messages(), (Lines{"alice|alice|recv|" + when(21) + "|from alice",
                               std::string(kGroup) + "|alice|recv|" + when(11) + "|said it"}));
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
}

// A message whose reading failed is read again only where that can help: a
// reading that went unanswered is repeated once the client answers again, up
// to three readings in all (a client that never answers for one message must
// not cost a time-out after every sign of life); one the client refused is
// never read again here, the client offers it again at the next login.
TEST_F(IncomingTest, AMessageIsReadAgainOnlyAfterNoAnswerAndAtMostThreeTimes) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  struct Case {
    int id;
    bool refuse;           // else the query gets no answer
    const char *property;  // of the query that fails ("*": all of them)
    int failing;           // readings that fail before the client answers it
    std::size_t readings;  // readings the client gets in all
    bool shown;
  };
  const Case cases[] = {
      {12, true, "BODY", 1, 1, false},
      {13, false, "*", 99, 3, false},
      {11, false, "TIMESTAMP", 1, 2, true},
  };
  for (const Case &c : cases) {
    clear_events();
    sim().clear_log();
    const std::string message = "CHATMESSAGE " + std::to_string(c.id);
    const std::string query = "GET " + message + " " + c.property;
    if (c.refuse) sim().error_for(query);
    else sim().no_reply_for(query);
    skype_handle_received_message(g_strdup((message + " STATUS RECEIVED").c_str()));
    for (int reading = 1; reading <= 5; ++reading) {
      wait_read();  // answered, refused or timed out
      if (reading == c.failing) sim().clear_rules();
      if (skype_messages_to_read_again(gc()) == 0) break;
      e2e::settle(host());  // a sign of life: the message is read again
      host().run_until([&] {
        return skype_requests_outstanding(gc()) > 0 || skype_messages_to_read_again(gc()) == 0;
      });
    }
    sim().clear_rules();
    e2e::quiet(host(), sim());
    EXPECT_EQ(asked("GET " + message + " TYPE"), c.readings) << query;
    EXPECT_EQ(skype_messages_to_read_again(gc()), 0u) << query;
    EXPECT_EQ(messages().size(), c.shown ? 1u : 0u) << query << "\n" << host().dump_events();
    EXPECT_EQ(seen_marks_so_far(), c.shown ? Lines{std::to_string(c.id)} : Lines{}) << query;
  }
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
}

// While the client stays silent, a message whose reading went unanswered
// waits: no new reading goes out before the client answers something again.
TEST_F(IncomingTest, AnUnansweredMessageIsNotReadAgainWhileTheClientIsSilent) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(500));
  sim().mute(true);
  skype_handle_received_message(g_strdup("CHATMESSAGE 11 STATUS RECEIVED"));
  wait_read();
  ASSERT_EQ(skype_messages_to_read_again(gc()), 1u);
  // A request of the test's own goes unanswered as well: while it waited,
  // the plugin looked for a sign of life and found none.
  bool timed_out = false;
  const SkypeRequestId ping = skype_request(nullptr, "PING", [&](const SkypeReply &reply) {
    timed_out = reply.outcome == SkypeOutcome::TimedOut;
  });
  EXPECT_TRUE(host().run_until([&] { return timed_out; }));
  skype_request_cancel(ping);
  EXPECT_EQ(skype_requests_outstanding(gc()), 0u);
  EXPECT_EQ(asked("GET CHATMESSAGE 11 TYPE"), 1u);
  EXPECT_TRUE(messages().empty());

  sim().mute(false);
  e2e::settle(host());  // the client answers again
  ASSERT_TRUE(wait_messages(1)) << host().dump_events();
  EXPECT_EQ(messages(), (Lines{std::string(kGroup) + "|alice|recv|" + when(11) + "|said it"}));
  EXPECT_EQ(seen_marks("11"), Lines{"11"});
  EXPECT_EQ(asked("GET CHATMESSAGE 11 TYPE"), 2u);
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
}

// The client answers one query of a message's wave with the echo of another
// question: of another message, or of another property of this one. That is
// no value of the property asked: the message does not get a stranger as its
// author nor a text it never had. It counts as refused: not shown, not read
// again, not marked seen. Read with proper answers, it is shown as it is.
TEST_F(IncomingTest, AnAnswerEchoingAnotherQuestionNeverBecomesTheValue) {
  struct Case {
    const char *property;
    int position;        // of the query in the message's first wave
    const char *answer;  // echoes another question, with a value that would fit
  };
  const Case cases[] = {
      {"FROM_HANDLE", 3, "CHATMESSAGE 12 FROM_HANDLE mallory"},
      {"BODY", 2, "CHATMESSAGE 12 BODY forged text"},
      {"BODY", 2, "CHATMESSAGE 11 TYPE forged text"},
  };
  for (const Case &c : cases) {
    sim().clear_log();
    sim().no_reply_for(std::string("GET CHATMESSAGE 11 ") + c.property);
    const SkypeRequestId first = next_request_number();
    skype_handle_received_message(g_strdup("CHATMESSAGE 11 STATUS RECEIVED"));
    e2e::commands_after(host(), sim(), "GET CHATMESSAGE 11 TIMESTAMP");
    sim().inject("#" + std::to_string(first + c.position) + " " + c.answer);
    wait_read();
    sim().clear_rules();
    e2e::quiet(host(), sim());
    EXPECT_TRUE(messages().empty()) << c.answer << "\n" << host().dump_events();
    EXPECT_EQ(seen_marks_so_far(), Lines{}) << c.answer;
    EXPECT_EQ(asked("GET CHATMESSAGE 11 TYPE"), 1u) << c.answer;
    EXPECT_EQ(skype_messages_to_read_again(gc()), 0u) << c.answer;
  }
  receive(11);
  EXPECT_EQ(messages(), (Lines{std::string(kGroup) + "|alice|recv|" + when(11) + "|said it"}));
  EXPECT_EQ(seen_marks("11"), Lines{"11"});
}

// The client stops answering one of a message's queries, in each of the
// steps of reading it: the dispatcher returns at once all the same, the
// host's timers keep running while the answer is awaited, and a later
// message whose answers are all in does not overtake the stuck one. Once
// that one is given up the later ones go on; when the client answers again
// it is read again, and every message is shown and marked seen once.
TEST_F(IncomingTest, ASilentClientCostsTheDispatcherNothingAndMessagesKeepTheirOrder) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kReplyTimeout = std::chrono::milliseconds(2000);
  skype_messaging_set_reply_timeout(kReplyTimeout);
  struct Case {
    const char *silent;    // the queries that get no answer
    std::vector<int> ids;  // announced in this order
    Lines shown;           // the message texts at the end, in order
    Lines marks;           // the seen marks at the end, in order
  };
  const Case cases[] = {
      // The first wave of the first message.
      {"GET CHATMESSAGE 11 *", {11, 12}, {"texted it", "said it"}, {"12", "11"}},
      // The chat asked about on its first message.
      {"GET CHAT #alice/$testuser;d1 *", {21, 23}, {"from bob", "from alice"}, {"23", "21"}},
      // The query a member's arrival needs.
      {"GET CHATMESSAGE 53 USERS", {53, 13}, {"/me waves"}, {"13", "53"}},
  };
  for (const Case &c : cases) {
    clear_events();
    sim().clear_log();
    sim().no_reply_for(c.silent);
    for (int id : c.ids) {
      const auto start = Clock::now();
      skype_handle_received_message(g_strdup_printf("CHATMESSAGE %d STATUS RECEIVED", id));
      // Far below the time-out that a waiting handler would take.
      EXPECT_LT(Clock::now() - start, kReplyTimeout / 4) << c.silent << ": " << id;
    }
    bool fired = false;
    purple_timeout_add(1, [](gpointer flag) -> gboolean {
      *static_cast<bool *>(flag) = true;
      return FALSE;
    }, &fired);
    EXPECT_TRUE(host().run_until([&] { return fired; }, 1000)) << c.silent;
    // The later message's first wave is answered (its last query came
    // before the round trip of `settle`), yet nothing is shown.
    e2e::settle(host());
    const std::string last_query = "GET CHATMESSAGE " + std::to_string(c.ids.back()) + " TIMESTAMP";
    EXPECT_TRUE(e2e::contains(sim().received_commands(), last_query)) << c.silent;
    EXPECT_TRUE(messages().empty()) << c.silent << "\n" << host().dump_events();
    EXPECT_EQ(seen_marks_so_far(), Lines{}) << c.silent;
    // The stuck one is given up, to be read again when the client answers.
    ASSERT_TRUE(host().run_until([&] { return skype_messages_to_read_again(gc()) == 1; },
                                 3 * kReplyTimeout.count() * e2e::kSlowdown))
        << c.silent << "\n" << host().dump_events();

    sim().clear_rules();
    wait_read();
    e2e::settle(host());  // the client answers again
    ASSERT_TRUE(host().run_until([&] { return seen_marks_so_far().size() >= c.marks.size(); },
                                 10000 * e2e::kSlowdown))
        << c.silent << "\n" << host().dump_events();
    e2e::settle(host());
    Lines texts;
    for (const std::string &m : messages()) texts.push_back(m.substr(m.rfind('|') + 1));
    EXPECT_EQ(texts, c.shown) << c.silent;
    EXPECT_EQ(seen_marks_so_far(), c.marks) << c.silent;
  }
  EXPECT_TRUE(purple_conv_chat_find_user(PURPLE_CONV_CHAT(chat_conversation(kGroup)), "carol"));
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
}

// The id in a seen mark, "SET CHATMESSAGE <id> SEEN" or "SET MESSAGE <id> SEEN".
std::string marked_id(const std::string &command) {
  const auto end = command.rfind(' ');
  const auto begin = command.rfind(' ', end - 1) + 1;
  return command.substr(begin, end - begin);
}

bool is_seen_mark(const std::string &command) {
  return (command.rfind("SET MESSAGE ", 0) == 0 || command.rfind("SET CHATMESSAGE ", 0) == 0) &&
         e2e::ends_with(command, " SEEN");
}

// The messages as they are shown, each checked against the client's log:
// it must not have heard that a message was seen before it was shown.
struct ShownBeforeSeen {
  sim::ControlClient *sim = nullptr;
  Lines ids;  // the text "m<n>" is message ids[n - 1]
  Lines shown;
  Lines seen_too_early;

  static void on_chat(PurpleAccount *, char **, char **message, PurpleConversation *,
                      PurpleMessageFlags *, gpointer data) {
    static_cast<ShownBeforeSeen *>(data)->check(*message);
  }
  static void on_im(PurpleAccount *, char **, char **message, PurpleConversation *,
                    PurpleMessageFlags *, gpointer data) {
    static_cast<ShownBeforeSeen *>(data)->check(*message);
  }
  void check(const char *message) {
    const std::string text = message;
    shown.push_back(text);
    const std::size_t n = std::stoul(text.substr(1));
    for (const std::string &c : sim->received_commands())
      if (is_seen_mark(c) && n <= ids.size() && marked_id(c) == ids[n - 1])
        seen_too_early.push_back(text);
  }
};

// The client hangs past the reply time-out while messages are announced
// (the queries wait in the X server, as for a client that hangs): every one
// is shown once it answers again, exactly once, and marked seen only then.
TEST_F(IncomingTest, MessagesAnnouncedWhileTheClientHangsAreShownOnceWhenItAnswers) {
  constexpr int kChatMessages = 20;
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(1000));
  ShownBeforeSeen order;
  order.sim = &sim();
  static int handle;
  purple_signal_connect(purple_conversations_get_handle(), "receiving-chat-msg", &handle,
                        PURPLE_CALLBACK(ShownBeforeSeen::on_chat), &order);
  purple_signal_connect(purple_conversations_get_handle(), "receiving-im-msg", &handle,
                        PURPLE_CALLBACK(ShownBeforeSeen::on_im), &order);
  sim().freeze(true);
  Lines &ids = order.ids;
  Lines texts;
  const auto announce = [&](const std::string &verb) {
    texts.push_back("m" + std::to_string(ids.size() + 1));
    ids.push_back(console(verb + " " + texts.back()));
  };
  announce("oldsay carol");
  for (int i = 0; i < kChatMessages; ++i) announce("chat 1 alice");
  announce("oldsay carol");
  const auto left_unread = [&] { return skype_messages_to_read_again(gc()); };
  ASSERT_TRUE(host().run_until([&] { return left_unread() >= ids.size(); }, 30000 * e2e::kSlowdown))
      << left_unread() << " left unread\n" << host().dump_events();
  EXPECT_TRUE(order.shown.empty());

  sim().freeze(false);
  ASSERT_TRUE(host().run_until([&] { return order.shown.size() >= ids.size(); }, 30000 * e2e::kSlowdown))
      << order.shown.size() << " shown\n" << host().dump_events();
  e2e::settle(host());
  EXPECT_EQ(order.shown, texts);
  EXPECT_EQ(order.seen_too_early, Lines{});
  Lines marks;
  for (const std::string &c : e2e::commands_after(host(), sim(), "SET MESSAGE " + ids.back() + " SEEN"))
    if (is_seen_mark(c)) marks.push_back(marked_id(c));
  std::sort(marks.begin(), marks.end());
  Lines sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(marks, sorted_ids);
  purple_signals_disconnect_by_handle(&handle);
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
}

// A message the client refused to describe is offered again at the next
// login, among the missed messages, and shown then.
TEST_F(IncomingTest, ARefusedMessageIsShownAtTheNextLogin) {
  sim().error_for("GET CHATMESSAGE * BODY");
  const std::string id = console("chat 1 alice refused at first");
  e2e::commands_after(host(), sim(), "GET CHATMESSAGE " + id + " TIMESTAMP");
  e2e::settle(host());
  sim().clear_rules();
  EXPECT_TRUE(messages().empty());
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return purple_connections_get_all() == nullptr; }));
  host().connect(acct_);
  ASSERT_TRUE(wait_messages(1, 15000)) << host().dump_events();
  EXPECT_EQ(messages()[0].rfind(std::string(kGroup) + "|alice|recv|", 0), 0u) << messages()[0];
  EXPECT_TRUE(e2e::ends_with(messages()[0], "|refused at first")) << messages()[0];
  EXPECT_EQ(seen_marks(id), Lines{id});
}

TEST_F(IncomingTest, AFloodArrivesCompleteInOrderAndTheHostStaysResponsive) {
  constexpr int kFlood = 5000;
  for (int i = 1; i <= kFlood; ++i) console("chat 1 alice n" + std::to_string(i));
  ASSERT_TRUE(wait_messages(kFlood, 120000)) << messages().size() << " shown";
  for (int i = 0; i < kFlood; ++i)
    ASSERT_TRUE(e2e::ends_with(messages()[i], "|n" + std::to_string(i + 1))) << messages()[i];
  // The main loop still runs timers, and the next message arrives.
  bool fired = false;
  purple_timeout_add(1, [](gpointer flag) -> gboolean {
    *static_cast<bool *>(flag) = true;
    return FALSE;
  }, &fired);
  EXPECT_TRUE(host().run_until([&] { return fired; }));
  console("chat 1 bob after");
  EXPECT_TRUE(wait_messages(kFlood + 1, 5000 * e2e::kSlowdown));
}

TEST_F(IncomingTest, MessagesGoOnWhenTheirConversationIsClosed) {
  constexpr int kMessages = 40;
  const auto say = [this](int first, int last) {
    for (int i = first; i <= last; ++i) console("chat 1 alice m" + std::to_string(i));
  };
  // Closed while messages are on their way, and more come after it closed.
  say(1, kMessages / 2);
  ASSERT_TRUE(wait_messages(5)) << host().dump_events();
  purple_conversation_destroy(chat_conversation(kGroup));
  say(kMessages / 2 + 1, kMessages);
  ASSERT_TRUE(wait_messages(kMessages)) << host().dump_events();
  for (int i = 0; i < kMessages; ++i)
    EXPECT_TRUE(e2e::ends_with(messages()[i], "|m" + std::to_string(i + 1))) << messages()[i];
  EXPECT_EQ(purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat_conversation(kGroup))), 1);
}

// Messages that arrived while the account was offline.
class MissedMessagesTest : public IncomingTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n[user:alice]\n[user:bob]\n[user:carol]\n"
           "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\n"
           "[chat:#alice/$testuser;d1]\nMEMBERS=alice testuser\n"
           "[message:1]\nCHATNAME=#testuser/$g1\nFROM_HANDLE=alice\nBODY=old\nTIMESTAMP=1400000000\n"
           "[message:2]\nCHATNAME=#alice/$testuser;d1\nFROM_HANDLE=alice\nBODY=while away\n"
           "TIMESTAMP=1400000100\nSTATUS=RECEIVED\n"
           "[message:3]\nCHATNAME=#testuser/$g1\nFROM_HANDLE=bob\nBODY=you missed this\n"
           "TIMESTAMP=1400000200\nSTATUS=RECEIVED\n";
  }
  void SetUp() override { e2e::LoggedInTest::SetUp(); }
};

TEST_F(MissedMessagesTest, AreShownAtLoginWithTheirOwnTimeAndMarkedSeen) {
  ASSERT_TRUE(wait_messages(2)) << host().dump_events();
  EXPECT_EQ(messages(), (Lines{"alice|alice|recv|1400000100|while away",
                               std::string(kGroup) + "|bob|recv|1400000200|you missed this"}));
  e2e::settle(host());  // the seen marks have reached the client
  const Lines state = sim().request("CONSOLE messages 1");
  EXPECT_TRUE(e2e::contains(state, "3 SAID READ seen bob: you missed this")) << state.size();
}

// The client lists as missed only what others wrote; what the user wrote on
// another device meanwhile is shown among it, as the user's and in order,
// in a dialog as in a group chat. Earlier messages, messages already read
// and what is no text are not shown again.
class MissedOwnMessagesTest : public IncomingTest {
 protected:
  std::string profile() const override {
    std::string text =
        "[profile]\nhandle=testuser\n[user:alice]\n[user:bob]\n"
        "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Plans\n"
        "[chat:#alice/$testuser;d1]\nMEMBERS=alice testuser\nSTATUS=DIALOG\n";
    struct Message {
      int id;
      const char *chat, *from, *type, *body, *status;
    };
    const Message messages[] = {
        {1, kAliceDialog, "testuser", "SAID", "before it all", "SENT"},  // before the first missed
        {2, kAliceDialog, "alice", "SAID", "are you coming?", "RECEIVED"},
        {3, kGroup, "bob", "SAID", "who brings the cake?", "RECEIVED"},
        {4, kAliceDialog, "testuser", "SAID", "on my way", "SENT"},
        {5, kGroup, "testuser", "EMOTED", "brings the cake", "SENT"},
        {6, kGroup, "alice", "SAID", "read on the phone", "READ"},
        {7, kGroup, "testuser", "SETTOPIC", "Cake", "SENT"},
        {8, kAliceDialog, "alice", "SAID", "great", "RECEIVED"},
        {9, kGroup, "bob", "SAID", "thanks!", "RECEIVED"},
    };
    for (const Message &m : messages)
      text += std::string("[message:") + std::to_string(m.id) + "]\nCHATNAME=" + m.chat +
              "\nFROM_HANDLE=" + m.from + "\nTYPE=" + m.type + "\nBODY=" + m.body +
              "\nTIMESTAMP=" + std::to_string(1400000000 + m.id) + "\nSTATUS=" + m.status + "\n";
    return text;
  }
  void SetUp() override { e2e::LoggedInTest::SetUp(); }
};

TEST_F(MissedOwnMessagesTest, AreShownAsTheUsersInOrder) {
  ASSERT_TRUE(wait_messages(6)) << host().dump_events();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  const std::string group(kGroup);
  EXPECT_EQ(messages(), (Lines{"alice|alice|recv|1400000002|are you coming?",
                               group + "|bob|recv|1400000003|who brings the cake?",
                               "alice|alice|send|1400000004|on my way",
                               group + "|testuser|send|1400000005|/me brings the cake",
                               "alice|alice|recv|1400000008|great",
                               group + "|bob|recv|1400000009|thanks!"}));
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(chat_conversation(kGroup))), "Plans");
}

// What the client says of a chat is asked once per session: a dialog's
// second message finds the conversation its first one opened and tied, and
// a group chat whose conversation was closed opens again as the chat's
// notifications left it, without asking.
TEST_F(IncomingTest, AChatIsAskedAboutOncePerSessionAndFollowsItsNotifications) {
  const auto asked_about = [&](const std::string &chat) {
    const Lines commands = sim().received_commands();
    return std::count_if(commands.begin(), commands.end(), [&](const std::string &c) {
      return c.rfind("GET CHAT " + chat + " ", 0) == 0;
    });
  };
  receive(21);
  ASSERT_NE(im_conversation("alice"), nullptr);
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("alice")), kAliceDialog);
  receive(22);
  EXPECT_EQ(asked_about(kAliceDialog), 4);
  EXPECT_EQ(messages().size(), 2u);

  receive(11);
  PurpleConversation *conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  console("topic 1 bob Tea at five");
  console("addmember 1 alice carol");
  ASSERT_TRUE(host().run_until([&] { return purple_conv_chat_find_user(PURPLE_CONV_CHAT(conv), "carol"); }))
      << host().dump_events();
  purple_conversation_destroy(conv);
  receive(12);
  conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(conv)), "Tea at five");
  EXPECT_STREQ(purple_conversation_get_title(conv), "Tea at five");
  Lines members;
  for (GList *user = purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)); user != nullptr; user = user->next)
    members.push_back(purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy *>(user->data)));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (Lines{"alice", "bob", "carol", "testuser"}));
  EXPECT_TRUE(e2e::ends_with(messages().back(), "|texted it")) << messages().back();
  EXPECT_EQ(asked_about(kGroup), 4);
}

// The queries about the group chat, held back while a test lets the client
// report a change first.
Lines *held_chat_queries = nullptr;
void holding_chat_queries(std::string message) {
  if (message.find(std::string(" GET CHAT ") + kGroup + " ") != std::string::npos)
    held_chat_queries->push_back(std::move(message));
  else
    skype_channel_send(std::move(message));
}

// A change the client reports while the chat is being asked about may be
// newer than some answers: they are not kept, and the chat is asked about
// again when its conversation opens again.
TEST_F(IncomingTest, AChatChangedWhileAskedAboutIsAskedAgain) {
  Lines held;
  held_chat_queries = &held;
  skype_set_transport(holding_chat_queries);
  skype_handle_received_message(g_strdup("CHATMESSAGE 11 STATUS RECEIVED"));
  const bool asked = host().run_until([&] { return held.size() == 4; });
  skype_set_transport(nullptr);
  ASSERT_TRUE(asked) << host().dump_events();
  skype_handle_received_message(g_strdup_printf("CHAT %s TOPIC Changed meanwhile", kGroup));
  for (std::string &query : held) skype_channel_send(std::move(query));
  ASSERT_TRUE(wait_messages(1)) << host().dump_events();
  purple_conversation_destroy(chat_conversation(kGroup));
  receive(12);
  ASSERT_NE(chat_conversation(kGroup), nullptr);
  const Lines commands = sim().received_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("GET CHAT ") + kGroup + " TOPIC"), 2);
}

// Missed messages of chats new to the session, several of one chat: each
// property of each message and of each chat is asked once, the time stamp
// that orders the messages included.
class MissedBurstTest : public IncomingTest {
 protected:
  std::string profile() const override {
    std::string text =
        "[profile]\nhandle=testuser\n[user:alice]\n[user:bob]\n"
        "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\n"
        "[chat:#alice/$testuser;d1]\nMEMBERS=alice testuser\nSTATUS=DIALOG\n";
    // Written in turns in the two chats, listed by the client in another order.
    for (int id : {4, 1, 6, 3, 5, 2}) {
      const bool group = id % 2 == 1;
      text += "[message:" + std::to_string(id) + "]\nCHATNAME=" + (group ? kGroup : kAliceDialog) +
              "\nFROM_HANDLE=" + (group ? "bob" : "alice") + "\nBODY=m" + std::to_string(id) +
              "\nTIMESTAMP=" + std::to_string(1400000000 + id) + "\nSTATUS=RECEIVED\n";
    }
    return text;
  }
  bool clear_login_commands() const override { return false; }
  void SetUp() override { e2e::LoggedInTest::SetUp(); }
};

TEST_F(MissedBurstTest, EachPropertyIsAskedOnce) {
  ASSERT_TRUE(wait_messages(6)) << host().dump_events();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  Lines texts;
  for (const std::string &m : messages()) texts.push_back(m.substr(m.rfind('|') + 1));
  EXPECT_EQ(texts, (Lines{"m1", "m2", "m3", "m4", "m5", "m6"}));
  Lines queries;
  for (const std::string &c : sim().received_commands())
    if (c.rfind("GET CHATMESSAGE ", 0) == 0 || c.rfind("GET CHAT ", 0) == 0) queries.push_back(c);
  Lines expected;
  for (int id = 1; id <= 6; ++id)
    for (const char *property : {"TIMESTAMP", "TYPE", "CHATNAME", "BODY", "FROM_HANDLE"})
      expected.push_back("GET CHATMESSAGE " + std::to_string(id) + " " + property);
  for (const char *chat : {kGroup, kAliceDialog})
    for (const char *property : {"STATUS", "MEMBERS", "TOPIC", "FRIENDLYNAME", "RECENTCHATMESSAGES"})
      expected.push_back(std::string("GET CHAT ") + chat + " " + property);
  std::sort(queries.begin(), queries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(queries, expected);
}

}  // namespace
