// SPDX-License-Identifier: GPL-2.0-or-later
// Chats, chat messages and the typing application in the simulated client:
// the answers and notifications the plugin parses, and what contacts do
// through the console.
#include "sim/applications.h"
#include "sim/chats.h"
#include "sim/console.h"
#include "sim/profile.h"
#include "sim/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim {
namespace {

using Messages = std::vector<std::string>;

// Chats in the console's order: 1 the dialog with alice, 2 the tea party,
// 3 a chat the own user is not in. Sections may come in any order.
constexpr const char *kProfile = R"(
[profile]
handle=testuser
FULLNAME=Test User
[message:2]
CHATNAME=#bob/$alice;fedcba9876543210
FROM_HANDLE=bob
BODY=Welcome
TIMESTAMP=1700000100
[chat:#alice/$testuser;0123456789abcdef]
MEMBERS=alice testuser
[user:alice]
FULLNAME=Alice Liddell
ONLINESTATUS=ONLINE
[user:bob]
FULLNAME=Bob Builder
ONLINESTATUS=AWAY
[user:carol]
ONLINESTATUS=OFFLINE
[chat:#bob/$alice;fedcba9876543210]
MEMBERS=bob, alice, testuser
TOPIC=Tea party
[chat:#carol/$bob;00000000000000aa]
MEMBERS=carol bob
[message:1]
CHATNAME=#alice/$testuser;0123456789abcdef
FROM_HANDLE=alice
BODY=Are you there?
TIMESTAMP=1700000000
STATUS=RECEIVED
)";

// The three ids repeat the chat sections of kProfile character for character. If only one side is
// changed, lookups by these names no longer find the chat and answer ERROR 105.
const std::string kDialog = "#alice/$testuser;0123456789abcdef";
const std::string kParty = "#bob/$alice;fedcba9876543210";
const std::string kOthers = "#carol/$bob;00000000000000aa";

// googletest builds a new fixture for each test, so every test starts from the parsed profile. It
// holds messages 1 and 2, which is why the first message a test creates has id 3.
class Chats : public ::testing::Test {
 protected:
  // Gives the whole output of one command in order: the answer or error first, then any
  // notifications it caused. Comparing the full vector therefore also checks that nothing extra
  // was reported.
  Messages send(const std::string &message) { return session.receive(message); }
  // Keeps just the first line, so notifications after the answer go unchecked here; use send()
  // where they matter. The placeholder avoids calling front() on an empty vector and cannot be
  // mistaken for an answer.
  std::string reply(const std::string &message) {
    const Messages out = send(message);
    return out.empty() ? "<nothing>" : out.front();
  }
  // Reads a property through the API and strips the echoed part: "CHAT <id> TOPIC Tea party" gives
  // "Tea party". An empty property gives "", because the answer still ends in the space that
  // closes the prefix.
  std::string value(const std::string &object, const std::string &id, const std::string &prop) {
    const std::string prefix = object + " " + id + " " + prop + " ";
    const std::string answer = reply("GET " + object + " " + id + " " + prop);
    // rfind with position 0 matches at the start only, so it is a "starts with" test. Any other
    // answer, such as an error, comes back in angle brackets, which makes the comparison fail and
    // shows the answer in the failure text.
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : "<" + answer + ">";
  }
  // Runs a line as the console would, on the same state the session uses. Its notifications come
  // back in the result instead of through send(), while value() sees the changed state afterwards.
  ConsoleResult console(const std::string &line) { return run_console_command(state, line); }

  // Must stay declared before session: members are initialised in declaration order, and session
  // is constructed from state.
  State state = parse_profile(kProfile);
  ApiSession session{state};
};

TEST_F(Chats, PropertiesAnswerInTheEchoedForm) {
  struct Case {
    std::string command;
    std::string answer;
  };
  // Some answers are derived, not copied from the profile. The dialog's FRIENDLYNAME is the
  // partner's full name, the party's is its topic, message 2 has no STATUS entry yet answers READ,
  // and the comma-separated MEMBERS come back separated by spaces. An empty value or list keeps
  // its trailing space.
  const Case cases[] = {
      {"#1 GET CHAT " + kDialog + " STATUS", "#1 CHAT " + kDialog + " STATUS DIALOG"},
      {"GET CHAT " + kDialog + " MEMBERS", "CHAT " + kDialog + " MEMBERS alice testuser"},
      {"GET CHAT " + kDialog + " FRIENDLYNAME", "CHAT " + kDialog + " FRIENDLYNAME Alice Liddell"},
      {"GET CHAT " + kDialog + " TOPIC", "CHAT " + kDialog + " TOPIC "},
      {"GET CHAT " + kParty + " STATUS", "CHAT " + kParty + " STATUS MULTI_SUBSCRIBED"},
      {"GET CHAT " + kParty + " MEMBERS", "CHAT " + kParty + " MEMBERS bob alice testuser"},
      {"GET CHAT " + kParty + " TOPIC", "CHAT " + kParty + " TOPIC Tea party"},
      {"GET CHAT " + kParty + " FRIENDLYNAME", "CHAT " + kParty + " FRIENDLYNAME Tea party"},
      {"GET CHAT " + kParty + " CHATMESSAGES", "CHAT " + kParty + " CHATMESSAGES 2"},
      {"GET CHAT " + kOthers + " STATUS", "CHAT " + kOthers + " STATUS UNSUBSCRIBED"},
      {"GET CHATMESSAGE 1 TYPE", "CHATMESSAGE 1 TYPE SAID"},
      {"GET CHATMESSAGE 1 CHATNAME", "CHATMESSAGE 1 CHATNAME " + kDialog},
      {"GET CHATMESSAGE 1 FROM_HANDLE", "CHATMESSAGE 1 FROM_HANDLE alice"},
      {"GET CHATMESSAGE 1 BODY", "CHATMESSAGE 1 BODY Are you there?"},
      {"GET CHATMESSAGE 1 TIMESTAMP", "CHATMESSAGE 1 TIMESTAMP 1700000000"},
      {"GET CHATMESSAGE 1 USERS", "CHATMESSAGE 1 USERS "},
      {"GET CHATMESSAGE 2 STATUS", "CHATMESSAGE 2 STATUS READ"},
      {"#2 GET CHAT #no/$such;chat STATUS", "#2 ERROR 105 Invalid chat name"},
      {"GET CHATMESSAGE 99 BODY", "ERROR 14 Invalid message id"},
      {"GET MESSAGE 1 BODY", "ERROR 14 Invalid message id"},
      {"GET CHAT " + kDialog, "ERROR 10 Invalid property"},
      {"SEARCH CHATS", "CHATS " + kDialog + ", " + kParty + ", " + kOthers},
      {"SEARCH ACTIVECHATS", "CHATS " + kDialog + ", " + kParty},
      {"SEARCH RECENTCHATS", "CHATS " + kDialog + ", " + kParty},
      {"SEARCH MISSEDCHATS", "CHATS " + kDialog},
      {"SEARCH BOOKMARKEDCHATS", "CHATS "},
      {"SEARCH CHATMESSAGES " + kParty, "CHATMESSAGES 2"},
      {"SEARCH MISSEDMESSAGES", "MESSAGES "},
  };
  // The command is printed on failure, since the loop gives all rows the same line number.
  for (const Case &c : cases) EXPECT_EQ(reply(c.command), c.answer) << c.command;
}

TEST_F(Chats, SeenMarksEndTheMissedList) {
  // Message 1 is the one listed because its status is RECEIVED; message 2 already reads as READ.
  EXPECT_EQ(reply("#3 SEARCH MISSEDCHATMESSAGES"), "#3 CHATMESSAGES 1");
  // The answer reports the status that results from the mark, not the SEEN word that was sent.
  EXPECT_EQ(reply("#4 SET CHATMESSAGE 1 SEEN"), "#4 CHATMESSAGE 1 STATUS READ");
  // The mark is stored beside the status, so it is looked up in the table directly.
  EXPECT_EQ(state.table(kChatMessage).find("1")->get(kSeenMark), "TRUE");
  // With message 1 read, both the message search and the chat search below come back empty, since
  // the chat was listed only on account of that message.
  EXPECT_EQ(reply("SEARCH MISSEDCHATMESSAGES"), "CHATMESSAGES ");
  EXPECT_EQ(reply("SEARCH MISSEDCHATS"), "CHATS ");
  EXPECT_EQ(reply("SET CHATMESSAGE 99 SEEN"), "ERROR 14 Invalid message id");
  EXPECT_EQ(reply("SET CHATMESSAGE 1 BODY changed"), "ERROR 10 Invalid property");
  // The own user's message keeps its status, but carries the mark.
  send("CHATMESSAGE " + kParty + " Hello");
  EXPECT_EQ(reply("SET CHATMESSAGE 3 SEEN"), "CHATMESSAGE 3 STATUS SENT");
  EXPECT_EQ(state.table(kChatMessage).find("3")->get(kSeenMark), "TRUE");
}

TEST_F(Chats, CreatingGivesTheDialogOrANewGroupChat) {
  // alice already shares a dialog with the own user in the profile, so CREATE returns that chat
  // and makes no second one.
  EXPECT_EQ(reply("#1 CHAT CREATE alice"), "#1 CHAT " + kDialog + " STATUS DIALOG");

  const std::string created = reply("#2 CHAT CREATE bob");
  char name[200] = "";
  // The width 199 leaves room for the terminating zero in the 200-byte buffer, and %s stops at the
  // space before STATUS. This is an ASSERT because the checks below make no sense without a name.
  ASSERT_EQ(std::sscanf(created.c_str(), "#2 CHAT %199s ", name), 1) << created;
  // Only the part up to the semicolon is predictable: own handle first, then the partner. The rest
  // is generated, so the test takes it from the answer.
  EXPECT_EQ(std::string(name).rfind("#testuser/$bob;", 0), 0u) << name;
  EXPECT_EQ(created, "#2 CHAT " + std::string(name) + " STATUS DIALOG");
  // The first CREATE made a dialog with bob, so asking again must find it under the same name.
  EXPECT_EQ(reply("CHAT CREATE bob"), "CHAT " + std::string(name) + " STATUS DIALOG");

  // Without members: a group chat of the own user alone, as "initiate chat" makes.
  const std::string group = reply("CHAT CREATE");
  ASSERT_EQ(std::sscanf(group.c_str(), "CHAT %199s ", name), 1) << group;
  EXPECT_EQ(std::string(name).rfind("#testuser/$", 0), 0u) << name;
  // A group chat's name has no semicolon part, unlike the dialog names above.
  EXPECT_EQ(std::string(name).find(';'), std::string::npos) << name;
  EXPECT_EQ(group, "CHAT " + std::string(name) + " STATUS MULTI_SUBSCRIBED");
  EXPECT_EQ(value("CHAT", name, "MEMBERS"), "testuser");
  // There is no partner to match an existing chat by, so each CREATE without members must give a
  // new name.
  EXPECT_NE(reply("CHAT CREATE"), group);

  const std::string pair = reply("CHAT CREATE alice, bob");
  ASSERT_EQ(std::sscanf(pair.c_str(), "CHAT %199s ", name), 1) << pair;
  // The creator is put first, followed by the invited handles in the order given.
  EXPECT_EQ(value("CHAT", name, "MEMBERS"), "testuser alice bob");
  // Without a topic the friendly name is made from the full names of the other members; the own
  // user is left out.
  EXPECT_EQ(value("CHAT", name, "FRIENDLYNAME"), "Alice Liddell, Bob Builder");
  EXPECT_EQ(reply("CHAT CREATE testuser"), "ERROR 8 Invalid user handle");
  EXPECT_EQ(reply("CHAT DESTROY"), "ERROR 2 Unknown command");
}

TEST_F(Chats, OwnMessagesAreReportedSendingThenSent) {
  // SENDING is the answer to the command and SENT follows as a notification. In the tagged command
  // further down, only the first of the two lines carries the "#5".
  EXPECT_EQ(send("CHATMESSAGE " + kDialog + " Yes, here"),
            (Messages{"CHATMESSAGE 3 STATUS SENDING", "CHATMESSAGE 3 STATUS SENT"}));
  EXPECT_EQ(value("CHATMESSAGE", "3", "FROM_HANDLE"), "testuser");
  EXPECT_EQ(value("CHATMESSAGE", "3", "TYPE"), "SAID");
  EXPECT_EQ(value("CHATMESSAGE", "3", "BODY"), "Yes, here");
  EXPECT_EQ(value("CHATMESSAGE", "3", "CHATNAME"), kDialog);

  // The client makes "/me" an action; the body keeps its own spaces.
  EXPECT_EQ(send("#5 CHATMESSAGE " + kParty + " /me waves  twice"),
            (Messages{"#5 CHATMESSAGE 4 STATUS SENDING", "CHATMESSAGE 4 STATUS SENT"}));
  // The text "/me waves  twice" loses its "/me " and is stored as "waves  twice" with type EMOTED,
  // so the prefix must not show up in BODY.
  EXPECT_EQ(value("CHATMESSAGE", "4", "TYPE"), "EMOTED");
  EXPECT_EQ(value("CHATMESSAGE", "4", "BODY"), "waves  twice");

  // Each refusal must be the only line sent: no SENDING may come before the error.
  for (const auto &[command, error] : std::vector<std::pair<std::string, std::string>>{
           {"CHATMESSAGE " + kDialog, "ERROR 43 Cannot send empty message"},
           {"CHATMESSAGE #no/$such;chat Hi", "ERROR 105 Invalid chat name"},
           {"CHATMESSAGE " + kOthers + " Hi", "ERROR 108 Not a member of the chat"}})
    EXPECT_EQ(send(command), Messages{error}) << command;
  // Two messages from the profile plus the two sent above make four, so the refused commands
  // stored nothing.
  EXPECT_EQ(state.table(kChatMessage).objects().size(), 4u);
}

TEST_F(Chats, AlterChatChangesItAndReportsAMessageOfTheMatchingType) {
  const std::string chat = "CHAT " + kParty + " ";
  // out is the complete output of the command; members is the party's member list expected after
  // it, including after a refusal.
  struct Case {
    std::string command;
    Messages out;
    std::string members;
  };
  // The rows depend on their order, each starting from the state the one before left. Message ids
  // rise only when something changes: adding carol takes 3, the repeated ADDMEMBERS takes none,
  // and SETTOPIC takes 4. A row inserted in the middle shifts the ids after it, here and in the
  // recorded table below.
  const Case cases[] = {
      {"#1 ALTER CHAT " + kParty + " ADDMEMBERS carol, bob, carol",
       {"#1 ALTER CHAT ADDMEMBERS carol, bob, carol", chat + "MEMBERS bob alice testuser carol",
        "CHATMESSAGE 3 STATUS SENT"},
       "bob alice testuser carol"},
      // Members already there add nothing and report nothing.
      {"ALTER CHAT " + kParty + " ADDMEMBERS bob", {"ALTER CHAT ADDMEMBERS bob"}, "bob alice testuser carol"},
      {"ALTER CHAT " + kParty + " SETTOPIC Cake & <tea>",
       {"ALTER CHAT SETTOPIC Cake & <tea>", chat + "TOPIC Cake & <tea>", chat + "FRIENDLYNAME Cake & <tea>",
        "CHATMESSAGE 4 STATUS SENT"},
       "bob alice testuser carol"},
      {"#2 ALTER CHAT " + kParty + " KICK carol",
       {"#2 ALTER CHAT KICK carol", chat + "MEMBERS bob alice testuser", "CHATMESSAGE 5 STATUS SENT"},
       "bob alice testuser"},
      {"#3 ALTER CHAT " + kParty + " KICK carol", {"#3 ERROR 109 No such chat member"}, "bob alice testuser"},
      {"#4 ALTER CHAT " + kParty + " KICKBAN bob, alice",
       {"#4 ALTER CHAT KICKBAN bob, alice", chat + "MEMBERS testuser", "CHATMESSAGE 6 STATUS SENT"},
       "testuser"},
      {"ALTER CHAT " + kParty + " ADDMEMBERS bob", {"ERROR 111 User is banned from the chat"}, "testuser"},
      {"ALTER CHAT " + kParty + " LEAVE",
       {"ALTER CHAT LEAVE", chat + "STATUS UNSUBSCRIBED", chat + "MEMBERS ", "CHATMESSAGE 7 STATUS SENT"},
       ""},
      {"ALTER CHAT " + kParty + " SETTOPIC Back", {"ERROR 108 Not a member of the chat"}, ""},
      {"ALTER CHAT " + kParty + " JOIN",
       {"ALTER CHAT JOIN", chat + "STATUS MULTI_SUBSCRIBED", chat + "MEMBERS testuser",
        "CHATMESSAGE 8 STATUS SENT"},
       "testuser"},
      {"ALTER CHAT " + kParty + " JOIN", {"ALTER CHAT JOIN"}, "testuser"},
      {"ALTER CHAT " + kDialog + " LEAVE", {"ERROR 110 Not possible in a dialog"}, "testuser"},
      {"ALTER CHAT " + kParty + " FROBNICATE", {"ERROR 10 Invalid property"}, "testuser"},
      {"ALTER CHAT #no/$such;chat JOIN", {"ERROR 105 Invalid chat name"}, "testuser"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(send(c.command), c.out) << c.command;
    // Checked after refused commands too, so a partial change before an error would show up.
    // Reading the property creates no message and leaves the ids alone.
    EXPECT_EQ(value("CHAT", kParty, "MEMBERS"), c.members) << c.command;
  }

  struct Recorded {
    const char *id, *type, *users, *body, *reason;
  };
  // The ids are those reported by the rows above. In message 3 the repeated carol is dropped, but
  // bob stays in USERS although he was already a member. JOIN is recorded as ADDEDMEMBERS naming
  // the own user, and LEAVE carries a reason.
  const Recorded recorded[] = {
      {"3", "ADDEDMEMBERS", "carol bob", "", ""},   {"4", "SETTOPIC", "", "Cake & <tea>", ""},
      {"5", "KICKED", "carol", "", ""},         {"6", "KICKBANNED", "bob alice", "", ""},
      {"7", "LEFT", "", "", "UNSUBSCRIBE"},     {"8", "ADDEDMEMBERS", "testuser", "", ""},
  };
  for (const Recorded &r : recorded) {
    EXPECT_EQ(value("CHATMESSAGE", r.id, "TYPE"), r.type) << r.id;
    EXPECT_EQ(value("CHATMESSAGE", r.id, "FROM_HANDLE"), "testuser") << r.id;
    EXPECT_EQ(value("CHATMESSAGE", r.id, "USERS"), r.users) << r.id;
    EXPECT_EQ(value("CHATMESSAGE", r.id, "BODY"), r.body) << r.id;
    EXPECT_EQ(value("CHATMESSAGE", r.id, "LEAVEREASON"), r.reason) << r.id;
  }
}

TEST_F(Chats, AddingToADialogMakesAGroupChat) {
  // The chat keeps its id and only its status changes from DIALOG to MULTI_SUBSCRIBED, so messages
  // that refer to it by name still belong to it.
  EXPECT_EQ(send("ALTER CHAT " + kDialog + " ADDMEMBERS bob"),
            (Messages{"ALTER CHAT ADDMEMBERS bob", "CHAT " + kDialog + " STATUS MULTI_SUBSCRIBED",
                      "CHAT " + kDialog + " MEMBERS alice testuser bob", "CHATMESSAGE 3 STATUS SENT"}));
  // The old chat is no longer a dialog, so asking for one with alice must not lead back to it.
  EXPECT_EQ(reply("CHAT CREATE alice").find(kDialog), std::string::npos);
}

TEST_F(Chats, TypingStreamsOpenToOnlineContactsAndCarryDatagrams) {
  const std::string app = "APPLICATION libpurple_typing ";
  // Sent before CREATE APPLICATION on purpose: until the application exists, even a valid CONNECT
  // is refused with 541.
  EXPECT_EQ(send("ALTER APPLICATION libpurple_typing CONNECT alice"),
            Messages{"ERROR 541 Unknown application"});
  send("CREATE APPLICATION libpurple_typing");
  struct Case {
    std::string command;
    Messages out;
  };
  // Stream numbers run across contacts, so bob gets 2, not 1. A datagram needs the matching pair
  // of handle and number: bob:1 is refused although stream 1 exists, because it belongs to alice.
  // The accepted answer leaves out the payload. The rows must stay in order, since the datagrams
  // use the streams opened first.
  const Case cases[] = {
      {"ALTER APPLICATION libpurple_typing CONNECT alice",
       {"ALTER APPLICATION libpurple_typing CONNECT alice", app + "STREAMS alice:1"}},
      // Connecting again opens no second stream; the plugin does it on every notice.
      {"ALTER APPLICATION libpurple_typing CONNECT alice", {"ALTER APPLICATION libpurple_typing CONNECT alice"}},
      {"ALTER APPLICATION libpurple_typing CONNECT bob",
       {"ALTER APPLICATION libpurple_typing CONNECT bob", app + "STREAMS alice:1 bob:2"}},
      // Offline and unknown contacts never answer.
      {"ALTER APPLICATION libpurple_typing CONNECT carol", {"ALTER APPLICATION libpurple_typing CONNECT carol"}},
      {"ALTER APPLICATION libpurple_typing CONNECT nobody", {"ALTER APPLICATION libpurple_typing CONNECT nobody"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING",
       {"ALTER APPLICATION libpurple_typing DATAGRAM alice:1"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM bob:2 PURPLE_NOT_TYPING",
       {"ALTER APPLICATION libpurple_typing DATAGRAM bob:2"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM bob:1 PURPLE_TYPED", {"ERROR 546 Invalid stream"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM carol:3 PURPLE_TYPED", {"ERROR 546 Invalid stream"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM alice PURPLE_TYPED", {"ERROR 546 Invalid stream"}},
      {"ALTER APPLICATION libpurple_typing DATAGRAM alice:1", {"ERROR 1 General syntax error"}},
  };
  for (const Case &c : cases) EXPECT_EQ(send(c.command), c.out) << c.command;
  // Only the two accepted datagrams are recorded, in sending order and with their payload; the
  // four refused ones leave no trace.
  EXPECT_EQ(delivered_datagrams(state), (Messages{"alice:1 PURPLE_TYPING", "bob:2 PURPLE_NOT_TYPING"}));
  EXPECT_EQ(reply("GET APPLICATION libpurple_typing STREAMS"), app + "STREAMS alice:1 bob:2");
}

TEST_F(Chats, ContactsActThroughTheConsole) {
  // Needed before the typing lines below. Without the application "type alice" is refused, as
  // ConsoleMistakesChangeNothing expects.
  send("CREATE APPLICATION libpurple_typing");
  const std::string party = "CHAT " + kParty + " ";
  struct Case {
    std::string line;
    Messages notifications;
  };
  // The rows build on each other, and a chat may be given by its console number or by its name.
  // Old-style messages share the numbering, so oldsay takes 11 and the ban 12. The first typing
  // line for a contact also opens its stream and reports STREAMS; pause and stoptype reuse alice:1
  // and report just the datagram.
  const Case cases[] = {
      {"say alice Hello <b>you</b>", {"CHATMESSAGE 3 STATUS RECEIVED"}},
      {"emote alice waves", {"CHATMESSAGE 4 STATUS RECEIVED"}},
      {"chat 2 bob Tea is ready", {"CHATMESSAGE 5 STATUS RECEIVED"}},
      {"chatemote " + kParty + " alice sips", {"CHATMESSAGE 6 STATUS RECEIVED"}},
      {"topic 2 alice Cake", {party + "TOPIC Cake", party + "FRIENDLYNAME Cake", "CHATMESSAGE 7 STATUS RECEIVED"}},
      {"addmember 2 bob carol", {party + "MEMBERS bob alice testuser carol", "CHATMESSAGE 8 STATUS RECEIVED"}},
      {"kick 2 bob carol", {party + "MEMBERS bob alice testuser", "CHATMESSAGE 9 STATUS RECEIVED"}},
      {"leave 2 alice", {party + "MEMBERS bob testuser", "CHATMESSAGE 10 STATUS RECEIVED"}},
      {"oldsay alice Old times", {"MESSAGE 11 STATUS RECEIVED"}},
      {"type alice", {"APPLICATION libpurple_typing STREAMS alice:1",
                      "APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING"}},
      {"pause alice", {"APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPED"}},
      {"stoptype alice", {"APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_NOT_TYPING"}},
      {"datagram bob HELLO there", {"APPLICATION libpurple_typing STREAMS alice:1 bob:2",
                                    "APPLICATION libpurple_typing DATAGRAM bob:2 HELLO there"}},
      // Banning the own user ends the chat for it.
      {"ban 2 bob testuser", {party + "STATUS UNSUBSCRIBED", party + "MEMBERS bob", "CHATMESSAGE 12 STATUS RECEIVED"}},
  };
  for (const Case &c : cases) {
    const ConsoleResult result = console(c.line);
    EXPECT_TRUE(result.ok) << c.line << ": " << (result.output.empty() ? "" : result.output.front());
    EXPECT_EQ(result.notifications, c.notifications) << c.line;
  }
  // Follows the ban's message 12. The ban concerns the party only, so alice can still write in the
  // dialog.
  EXPECT_EQ(console("say alice Hi").output.front(), "message 13 in " + kDialog);

  const Messages edited = console("edit 3 Hello again").notifications;
  // Stops the test here if the count is wrong, because the lines below index the vector.
  ASSERT_EQ(edited.size(), 3u);
  EXPECT_EQ(edited[0], "CHATMESSAGE 3 EDITED_BY alice");
  // The edit time is not known beforehand, so the notification is compared with the value stored
  // in the message.
  EXPECT_EQ(edited[1], "CHATMESSAGE 3 EDITED_TIMESTAMP " + value("CHATMESSAGE", "3", "EDITED_TIMESTAMP"));
  EXPECT_EQ(edited[2], "CHATMESSAGE 3 BODY Hello again");
  EXPECT_EQ(value("CHATMESSAGE", "3", "BODY"), "Hello again");
  EXPECT_EQ(value("CHATMESSAGE", "4", "TYPE"), "EMOTED");
  EXPECT_EQ(value("CHATMESSAGE", "10", "LEAVEREASON"), "UNSUBSCRIBE");
  EXPECT_EQ(value("CHATMESSAGE", "12", "TYPE"), "KICKBANNED");
  EXPECT_EQ(value("CHATMESSAGE", "12", "USERS"), "testuser");
  // The old-style message and its chat message are one message.
  EXPECT_EQ(value("MESSAGE", "11", "PARTNER_HANDLE"), "alice");
  EXPECT_EQ(value("MESSAGE", "11", "TYPE"), "TEXT");
  EXPECT_EQ(value("CHATMESSAGE", "11", "CHATNAME"), kDialog);
  // Messages 3 and 13 are unread as well, but this search lists only the one sent in the old
  // style.
  EXPECT_EQ(reply("SEARCH MISSEDMESSAGES"), "MESSAGES 11");
  send("SET MESSAGE 11 SEEN");
  // The message was marked through MESSAGE and is read back through CHATMESSAGE, which shows that
  // both names share one status.
  EXPECT_EQ(value("CHATMESSAGE", "11", "STATUS"), "READ");
  // Contacts' datagrams are not the plugin's deliveries.
  EXPECT_TRUE(delivered_datagrams(state).empty());
}

TEST_F(Chats, NewPartnersStartDialogsNamedAfterThem) {
  // dave has no section in the profile, so this line has to work for a handle the state has not
  // seen, and start the dialog as well.
  const ConsoleResult result = console("say dave Hi, I am Dave");
  ASSERT_TRUE(result.ok);
  // The pointer is used again after later commands, so the test needs the chat object to stay in
  // place while messages are added.
  const Object *dialog = find_dialog(state, "dave");
  ASSERT_NE(dialog, nullptr);
  // Here the partner comes first because dave started the dialog. A dialog the own user creates
  // begins with "#testuser/$" instead.
  EXPECT_EQ(dialog->id.rfind("#dave/$testuser;", 0), 0u) << dialog->id;
  EXPECT_EQ(value("CHAT", dialog->id, "STATUS"), "DIALOG");
  EXPECT_EQ(reply("CHAT CREATE dave"), "CHAT " + dialog->id + " STATUS DIALOG");

  // From the own user's other device: the partner is told by the chat name.
  EXPECT_EQ(console("oldmine dave Sent elsewhere").notifications, Messages{"MESSAGE 4 STATUS RECEIVED"});
  EXPECT_EQ(value("MESSAGE", "4", "PARTNER_HANDLE"), "testuser");
  // PARTNER_HANDLE gives the own user here, so the chat name is what leads to dave.
  EXPECT_EQ(value("CHATMESSAGE", "4", "CHATNAME"), dialog->id);
}

TEST_F(Chats, ConsoleMistakesChangeNothing) {
  send("CHATMESSAGE " + kParty + " Mine");  // message 3, the own user's
  // Counted after sending "Mine", so the comparison at the end covers only what the console lines
  // did.
  const std::size_t messages = state.table(kChatMessage).objects().size();
  // Each line breaks a different rule, for example a missing text, the own user acting as a
  // contact, an unknown chat, a sender who is not a member, or leaving a dialog. Adding bob again
  // is a mistake here, while the same ALTER CHAT ADDMEMBERS is accepted without a report.
  for (const std::string line :
       {"say alice", "say testuser Hi", "chat 9 bob Hi", "chat 2 carol Not a member",
        "chat 2 testuser Acting as myself", "chat 3 carol The user is not here", "topic 3 carol Hidden",
        "kick 2 bob nobody", "leave 1 alice", "edit 99 Nothing", "edit 3 Not mine to edit",
        "type alice", "messages 9", "addmember 2 bob"}) {
    const ConsoleResult result = console(line);
    EXPECT_FALSE(result.ok) << line;
    EXPECT_TRUE(result.notifications.empty()) << line;
    // A refused line must still tell the console user something; the wording is left open.
    EXPECT_FALSE(result.output.empty()) << line;
  }
  EXPECT_EQ(state.table(kChatMessage).objects().size(), messages);
  EXPECT_EQ(value("CHATMESSAGE", "3", "BODY"), "Mine");
  EXPECT_EQ(value("CHAT", kParty, "MEMBERS"), "bob alice testuser");
  // A contact may bring the own user into a chat it is not in.
  EXPECT_TRUE(console("addmember 3 carol testuser").ok);
  // The own user is added at the end of the list, after the members the profile named.
  EXPECT_EQ(value("CHAT", kOthers, "MEMBERS"), "carol bob testuser");
}

TEST_F(Chats, ListsShowChatsAndMessages) {
  // Changes message 1 from RECEIVED to READ and sets its mark, which gives the "READ seen" in the
  // listing below.
  send("SET CHATMESSAGE 1 SEEN");
  // The number at the start of each line is what other console commands accept as the chat. The
  // topic part appears only for the party, the one chat that has a topic.
  EXPECT_EQ(console("chats").output,
            (Messages{"1 " + kDialog + " DIALOG members: alice testuser",
                      "2 " + kParty + " MULTI_SUBSCRIBED members: bob alice testuser topic: Tea party",
                      "3 " + kOthers + " UNSUBSCRIBED members: carol bob"}));
  EXPECT_EQ(console("messages 1").output, Messages{"1 SAID READ seen alice: Are you there?"});
  // A chat without messages gives one line saying so, not an empty output.
  EXPECT_EQ(console("messages " + kOthers).output, Messages{"no messages"});
}

// The recent chats are those the own user takes part in, or took part in:
// one it left stays among them; one it was never in is not.
TEST_F(Chats, RecentChatsAreThoseTheUserTookPartIn) {
  // Only the answer is compared here; the status and member notifications that follow it are
  // covered by the ALTER CHAT test.
  EXPECT_EQ(reply("ALTER CHAT " + kParty + " LEAVE"), "ALTER CHAT LEAVE");
  EXPECT_EQ(reply("SEARCH RECENTCHATS"), "CHATS " + kDialog + ", " + kParty);
  // Leaving takes the party out of the active chats while the recent ones above still list it, so
  // the two searches cannot share one test of current membership.
  EXPECT_EQ(reply("SEARCH ACTIVECHATS"), "CHATS " + kDialog);
}

}  // namespace
}  // namespace sim
