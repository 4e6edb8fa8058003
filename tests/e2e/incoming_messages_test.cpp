// Incoming chat and instant messages: which are shown where, with which
// author, flags and time; the conversations they open; membership, topics
// and titles; the seen marks; and what reaches libpurple as markup.
#include "e2e_support.h"
#include "channel/skype_messaging.h"
#include "events/message_events.h"
#include "events/skype_events.h"
#include "protocol/chats.h"

#include <conversation.h>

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
           message_section(37, "#x&y<b>/$%s%n;z", "<b>eve</b>", "LEFT", "", "LEAVEREASON=%s%n\n") +
           message_section(41, kGroup, "alice", "LEFT", "", "LEAVEREASON=" + std::string(kMarkup) + "\n") +
           message_section(42, kGroup, "alice", "KICKBANNED", "", "USERS=bob alice\n") +
           message_section(43, kGroup, "testuser", "LEFT", "", "LEAVEREASON=UNSUBSCRIBE\n") +
           message_section(44, kGroup, "carol", "LEFT", "", "LEAVEREASON=UNSUBSCRIBE\n") +
           message_section(45, kGroup, "alice", "KICKED", "", "USERS=carol\n");
  }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    host().clear_events();
  }

  void notify(const std::string &text) { skype_handle_received_message(g_strdup(text.c_str())); }
  void receive(int id) { notify("CHATMESSAGE " + std::to_string(id) + " STATUS RECEIVED"); }

  // Runs a console command of the simulator; the id of the message it made.
  std::string console(const std::string &line) {
    const Lines out = sim().request("CONSOLE " + line);
    if (out.empty() || out[0].rfind("message ", 0) != 0) return "";
    return out[0].substr(8, out[0].find(' ', 8) - 8);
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

  const Lines &messages() { return host().texts("message"); }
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
    for (const std::string &m : messages())
      if (m.find(part) != std::string::npos && e2e::ends_with(m, text)) return true;
    return false;
  }
  bool shown(const std::string &text) { return shown("", text); }
  std::string when(int id) { return std::to_string(1500000000 + id); }
  Lines chat_events() { return host().texts("chat"); }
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
  receive(24);  // the user's own message in a dialog is not shown, but seen
  receive(25);  // no members: shown as a message of its author
  EXPECT_EQ(seen_marks("25"), (Lines{"21", "23", "24", "25"}));
  EXPECT_EQ(messages(), (Lines{"alice|alice|recv|" + when(21) + "|from alice",
                               "bob|bob|recv|" + when(23) + "|from bob",
                               "carol|carol|recv|" + when(25) + "|from carol"}));
  // serv_got_im opened the conversation; the chat's next message ties it.
  ASSERT_NE(im_conversation("alice"), nullptr);
  EXPECT_EQ(skype_conversation_chat_name(im_conversation("alice")), nullptr);
  receive(22);
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("alice")), kAliceDialog);
  // The user's own message tied bob's conversation, where the user is listed first.
  EXPECT_STREQ(skype_conversation_chat_name(im_conversation("bob")), kBobDialog);
  EXPECT_EQ(chat_conversation(kAliceDialog), nullptr);

  receive(26);  // a topic change in a dialog shows nothing
  EXPECT_EQ(seen_marks("26").back(), "26");
  EXPECT_EQ(messages().size(), 4u);
}

TEST_F(IncomingTest, MembersJoinLeaveAndAreKickedTopicAndTitleChange) {
  const std::string said = console("chat 1 alice hello");
  ASSERT_TRUE(wait_messages(1)) << host().dump_events();
  PurpleConversation *conv = chat_conversation(kGroup);
  ASSERT_NE(conv, nullptr);
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  host().clear_events();

  console("addmember 1 alice carol bob");  // bob is there already: added once
  ASSERT_TRUE(host().run_until([&] { return purple_conv_chat_find_user(chat, "carol"); }));
  EXPECT_EQ(chat_events(), (Lines{std::string("add|") + kGroup + "|carol"}));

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
            (Lines{std::string(kGroup) + "|" + kGroup + "|alice left the room (KICKBANNED)."}));
  receive(43);  // the user left
  EXPECT_TRUE(purple_conv_chat_has_left(chat));
  EXPECT_FALSE(purple_conv_chat_find_user(chat, "testuser"));
  EXPECT_TRUE(shown("|system|", "|alice left the room (KICKBANNED)."));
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
  EXPECT_TRUE(shown("|&lt;b&gt;eve&lt;/b&gt; left the room (%s%n)."));
  // The topic itself is plain text for libpurple, as are names and titles.
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(chat_conversation(kGroup))), kMarkup);
  PurpleConversation *odd = chat_conversation("#x&y<b>/$%s%n;z");
  ASSERT_NE(odd, nullptr);
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(odd)), kMarkup);
}

TEST_F(IncomingTest, EmptyOrRefusedPropertiesAndShortNotificationsDoNoHarm) {
  sim().error_for("GET CHATMESSAGE 11 *");
  receive(11);  // nothing known: no conversation, nothing shown, still seen
  sim().clear_rules();
  sim().error_for("GET CHATMESSAGE 12 BODY");
  receive(12);  // shown with an empty text
  sim().error_for("GET CHATMESSAGE 36 TIMESTAMP");
  const time_t before = time(nullptr);
  receive(36);  // a chat without members opens empty; no time stamp: now
  const time_t after = time(nullptr);
  for (const char *text : {"CHATMESSAGE", "CHATMESSAGE 13", "CHATMESSAGE 13 STATUS", "CHAT",
                           "CHAT " "#testuser/$g1", "MESSAGE 5 STATUS", "CHATMESSAGES",
                           "CHATMESSAGE 13 BODY new text"})
    notify(text);
  EXPECT_EQ(seen_marks("36"), (Lines{"11", "12", "36"}));
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0], std::string(kGroup) + "|bob|recv|" + when(12) + "|");
  const std::string prefix = "#testuser/$empty|alice|recv|";
  const std::string &last = messages()[1];
  ASSERT_EQ(last.rfind(prefix, 0), 0u) << last;
  EXPECT_TRUE(e2e::ends_with(last, "|nobody here")) << last;
  const long shown_at = std::stol(last.substr(prefix.size()));
  EXPECT_GE(shown_at, before) << last;
  EXPECT_LE(shown_at, after) << last;
  PurpleConversation *empty = chat_conversation("#testuser/$empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(purple_conv_chat_get_users(PURPLE_CONV_CHAT(empty)), nullptr);
}

TEST_F(IncomingTest, OldStyleMessagesFromThePartnerAndFromTheUsersOtherDevice) {
  console("oldsay alice hello & <b>");
  console("oldmine bob sent elsewhere");
  ASSERT_TRUE(wait_messages(2)) << host().dump_events();
  EXPECT_TRUE(e2e::ends_with(messages()[0], "|hello &amp; &lt;b&gt;"));
  EXPECT_EQ(messages()[0].rfind("alice|alice|recv|", 0), 0u) << messages()[0];
  EXPECT_EQ(messages()[1].rfind("bob|bob|send", 0), 0u) << messages()[1];

  sim().error_for("GET MESSAGE * PARTNER_HANDLE");  // no partner: nothing shown, still seen
  const std::string no_partner = console("oldsay carol lost");
  e2e::commands_after(host(), sim(), "SET MESSAGE " + no_partner + " SEEN");
  sim().clear_rules();
  sim().error_for("GET MESSAGE * TYPE");  // no type: not even marked seen
  const std::string no_type = console("oldsay carol typeless");
  e2e::commands_after(host(), sim(), "GET MESSAGE " + no_type + " TIMESTAMP");
  host().iterate(100);
  sim().clear_rules();
  const std::string last = console("oldsay carol last");
  const Lines commands = e2e::commands_after(host(), sim(), "SET MESSAGE " + last + " SEEN");
  EXPECT_TRUE(e2e::contains(commands, "SET MESSAGE " + no_partner + " SEEN"));
  EXPECT_FALSE(e2e::contains(commands, "SET MESSAGE " + no_type + " SEEN"));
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

TEST_F(IncomingTest, ASilentClientStopsTheHandlerAtTheFirstTimeOut) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  sim().no_reply_for("GET CHATMESSAGE 11 *");
  receive(11);
  EXPECT_TRUE(skype_client_unresponsive());
  sim().clear_rules();
  receive(21);  // the client answers again
  EXPECT_EQ(seen_marks("21"), (Lines{"21"}));
  for (const std::string &c : sim().received_commands())
    EXPECT_NE(c, std::string("GET CHAT ") + kGroup + " STATUS");
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(10000));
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
  const Lines state = sim().request("CONSOLE messages 1");
  EXPECT_TRUE(e2e::contains(state, "3 SAID READ seen bob: you missed this")) << state.size();
}

}  // namespace
