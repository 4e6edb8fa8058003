// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated client's answers: command text in, the messages that go back
// out, over a small profile.
#include "sim/avatar.h"
#include "sim/console.h"
#include "sim/profile.h"
#include "sim/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sim {
namespace {

using Messages = std::vector<std::string>;

// The starting state for the tests built on the fixture below. alice and bob set no BUDDYSTATUS
// and load as contacts; carol's BUDDYSTATUS=1 keeps her out of SEARCH FRIENDS, though SEARCH USERS
// still finds her. Group 2 lists no members, which gives the tests an empty list to ask for. The
// expected answers repeat these texts, so an edit here can change them: "SEARCH USERS o" expects
// bob and carol, and alice stays out although her mood text has an "o".
constexpr const char *kProfile = R"(
[profile]
handle=testuser
FULLNAME=Test User
MOOD_TEXT=Testing
[user:alice]
FULLNAME=Alice Liddell
ONLINESTATUS=ONLINE
MOOD_TEXT=Down the rabbit hole
AVATAR=1
[user:bob]
FULLNAME=Bob Builder
ONLINESTATUS=AWAY
[user:carol]
FULLNAME=Carol
BUDDYSTATUS=1
[group:1]
DISPLAYNAME=Friends
USERS=alice, bob
[group:2]
DISPLAYNAME=Work Mates
)";

// googletest builds a new fixture object for each test, so a contact added or a rule set in one
// test is gone in the next. Within a test the state carries over from one command to the next.
class Commands : public ::testing::Test {
 protected:
  // Returns the whole list, so a test can check the notifications that follow an answer, or that
  // none do.
  Messages send(const std::string &message) { return session.receive(message); }
  // Keeps the first message and drops notifications behind it. The placeholder lets a silent
  // session fail as a readable mismatch, where front() on an empty vector would be undefined.
  std::string reply(const std::string &message) {
    const Messages out = send(message);
    return out.empty() ? "<nothing>" : out.front();
  }

  // Must stay declared above the session: members are initialised in this order, and the session
  // is built from the state.
  State state = parse_profile(kProfile);
  // Works on the state above, not on a snapshot: tests change the state directly or through
  // console lines and then see the change in the session's replies.
  ApiSession session{state};
};

// A request number in front of a command comes back in front of its answer; a command without one
// gets a bare answer.
TEST_F(Commands, AnswersInTheClientsForms) {
  struct Case {
    const char *command;
    const char *answer;
  };
  // The rows share one session and run from top to bottom, so reads of the starting values stand
  // before the SET rows: "GET USERSTATUS" expects ONLINE and would see NA if it moved below "SET
  // USERSTATUS NA". An empty value still leaves the space after the property name. An unknown user
  // is no error either: its ONLINESTATUS is UNKNOWN and its FULLNAME empty.
  const Case cases[] = {
      {"#0 NAME Pidgin", "#0 OK"},
      {"#1 PROTOCOL 7", "#1 PROTOCOL 7"},
      {"PROTOCOL 9", "PROTOCOL 7"},
      {"#2 PING", "#2 PONG"},
      {"PING", "PONG"},
      {"#3 GET CURRENTUSERHANDLE", "#3 CURRENTUSERHANDLE testuser"},
      {"#4 GET PROFILE FULLNAME", "#4 PROFILE FULLNAME Test User"},
      {"GET PROFILE PSTN_BALANCE", "PROFILE PSTN_BALANCE "},
      {"#5 SEARCH FRIENDS", "#5 USERS alice, bob"},
      {"SEARCH USERS LIDDELL", "USERS alice"},
      {"SEARCH USERS o", "USERS bob, carol"},
      {"SEARCH USERS nobody-like-this", "USERS "},
      {"#6 GET USER alice FULLNAME", "#6 USER alice FULLNAME Alice Liddell"},
      {"GET USER alice MOOD_TEXT", "USER alice MOOD_TEXT Down the rabbit hole"},
      {"GET USER bob MOOD_TEXT", "USER bob MOOD_TEXT "},
      {"GET USER nobody ONLINESTATUS", "USER nobody ONLINESTATUS UNKNOWN"},
      {"GET USER nobody FULLNAME", "USER nobody FULLNAME "},
      {"GET USER testuser FULLNAME", "USER testuser FULLNAME Test User"},
      {"GET USER testuser ONLINESTATUS", "USER testuser ONLINESTATUS ONLINE"},
      {"#7 SEARCH GROUPS CUSTOM", "#7 GROUPS 1, 2"},
      {"GET GROUP 1 USERS", "GROUP 1 USERS alice, bob"},
      {"GET GROUP 2 DISPLAYNAME", "GROUP 2 DISPLAYNAME Work Mates"},
      {"GET GROUP 2 USERS", "GROUP 2 USERS "},
      {"GET GROUP 1 NROFUSERS", "GROUP 1 NROFUSERS 2"},
      {"GET GROUP 1 TYPE", "GROUP 1 TYPE CUSTOM_GROUP"},
      {"#8 GET GROUP 0 DISPLAYNAME", "#8 ERROR 501 Invalid group id"},
      {"GET SKYPEVERSION", "SKYPEVERSION 2.2.0.35"},
      {"GET USERSTATUS", "USERSTATUS ONLINE"},
      {"SET USERSTATUS NA", "USERSTATUS NA"},
      {"#9 SET USERSTATUS SLEEPY", "#9 ERROR 28 Unknown userstatus"},
      {"SET AUTOAWAY OFF", "AUTOAWAY OFF"},
      {"RESETIDLETIMER", "RESETIDLETIMER"},
      {"SET SILENT_MODE ON", "SILENT_MODE ON"},
      {"MINIMIZE", "MINIMIZE"},
      {"CREATE APPLICATION libpurple_typing", "CREATE APPLICATION libpurple_typing"},
      {"SET PROFILE MOOD_TEXT Gone fishing", "PROFILE MOOD_TEXT Gone fishing"},
      {"SET PROFILE MOOD_TEXT ", "PROFILE MOOD_TEXT "},
      {"#10 FROBNICATE", "#10 ERROR 2 Unknown command"},
      {"#11 GET USER alice", "#11 ERROR 7 GET: invalid WHAT"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each wrong row, named by its command.
  for (const Case &c : cases) EXPECT_EQ(reply(c.command), c.answer) << c.command;
}

// Mood and status can each be read in two ways, as the client's own setting and as a property of
// the user testuser. Both ways have to show the new value after one SET.
TEST_F(Commands, SettingsAreRememberedAndShown) {
  send("SET PROFILE MOOD_TEXT Gone fishing");
  send("SET USERSTATUS DND");
  EXPECT_EQ(reply("GET PROFILE MOOD_TEXT"), "PROFILE MOOD_TEXT Gone fishing");
  EXPECT_EQ(reply("GET USER testuser MOOD_TEXT"), "USER testuser MOOD_TEXT Gone fishing");
  EXPECT_EQ(reply("GET USERSTATUS"), "USERSTATUS DND");
  EXPECT_EQ(reply("GET USER testuser ONLINESTATUS"), "USER testuser ONLINESTATUS DND");
}

// The first three checks compare the whole list, so they also prove that setting these properties
// sends no notification besides the answer.
TEST_F(Commands, UserPropertiesAreSetAndChecked) {
  EXPECT_EQ(send("SET USER carol ISAUTHORIZED TRUE"), Messages{"USER carol ISAUTHORIZED TRUE"});
  EXPECT_EQ(send("SET USER carol ISBLOCKED TRUE"), Messages{"USER carol ISBLOCKED TRUE"});
  EXPECT_EQ(send("SET USER bob DISPLAYNAME Bobby B"), Messages{"USER bob DISPLAYNAME Bobby B"});
  EXPECT_EQ(reply("GET USER carol ISBLOCKED"), "USER carol ISBLOCKED TRUE");
  EXPECT_EQ(reply("GET USER bob DISPLAYNAME"), "USER bob DISPLAYNAME Bobby B");
  // Two different refusals: error 9 is for a value that a settable property doesn't take, error 10
  // for a property that can be read but not set here.
  EXPECT_EQ(reply("SET USER carol ISBLOCKED MAYBE"), "ERROR 9 Invalid value");
  EXPECT_EQ(reply("SET USER carol FULLNAME Someone"), "ERROR 10 Invalid property");
  // Blocking a stranger makes it known to the client, but not a contact.
  send("SET USER mallory ISBLOCKED TRUE");
  // OFFLINE is the proof that mallory is now known, since a handle the client has not met answers
  // UNKNOWN.
  EXPECT_EQ(reply("GET USER mallory ONLINESTATUS"), "USER mallory ONLINESTATUS OFFLINE");
  EXPECT_EQ(reply("SEARCH FRIENDS"), "USERS alice, bob");
}

TEST_F(Commands, ContactsAreAddedAndRemoved) {
  // The answer repeats the requested status 2 without the request text; the notification behind it
  // then reports status 3, the contact as added.
  EXPECT_EQ(send("SET USER dave BUDDYSTATUS 2 Please authorize me so I can add you."),
            (Messages{"USER dave BUDDYSTATUS 2", "USER dave BUDDYSTATUS 3"}));
  EXPECT_EQ(reply("SEARCH FRIENDS"), "USERS alice, bob, dave");
  // Any status but UNKNOWN will do, so the test doesn't fix which one a new contact starts with.
  EXPECT_NE(reply("GET USER dave ONLINESTATUS"), "USER dave ONLINESTATUS UNKNOWN");
  // Adding a contact again reports nothing new.
  EXPECT_EQ(send("SET USER dave BUDDYSTATUS 2"), Messages{"USER dave BUDDYSTATUS 2"});

  // A removed contact also leaves its groups.
  EXPECT_EQ(send("#4 SET USER alice BUDDYSTATUS 1"),
            (Messages{"#4 USER alice BUDDYSTATUS 1", "GROUP 1 USERS bob", "GROUP 1 NROFUSERS 1"}));
  // dave stays although his BUDDYSTATUS was requested twice, and is listed once.
  EXPECT_EQ(reply("SEARCH FRIENDS"), "USERS bob, dave");
  // carol is neither a contact nor in a group, so her removal has nothing to report beyond the
  // answer.
  EXPECT_EQ(send("SET USER carol BUDDYSTATUS 1"), Messages{"USER carol BUDDYSTATUS 1"});
  EXPECT_EQ(reply("SET USER bob BUDDYSTATUS 7"), "ERROR 9 Invalid value");
}

// Follows group 3 from creation to deletion; each step relies on the members and the name left by
// the step before.
TEST_F(Commands, GroupLifecycle) {
  const Messages created = send("#3 CREATE GROUP Football Club");
  // Stops the test here on an empty list, because front() is used next.
  ASSERT_FALSE(created.empty());
  int number = 0;
  // sscanf returns 1 when the text before the number matched and the number was read, so this
  // checks the form of the answer before its value is used.
  ASSERT_EQ(std::sscanf(created.front().c_str(), "#3 GROUP %d ", &number), 1) << created.front();
  // The profile uses 1 and 2, so the new group gets 3.
  EXPECT_EQ(number, 3);
  EXPECT_EQ(created.front(), "#3 GROUP 3 DISPLAYNAME Football Club");
  EXPECT_EQ(reply("SEARCH GROUPS CUSTOM"), "GROUPS 1, 2, 3");

  // A change of members is answered first and then reported twice, as the new list and as the new
  // count.
  EXPECT_EQ(send("ALTER GROUP 3 ADDUSER carol"),
            (Messages{"ALTER GROUP 3 ADDUSER carol", "GROUP 3 USERS carol", "GROUP 3 NROFUSERS 1"}));
  send("ALTER GROUP 3 ADDUSER bob");
  // bob is already a member from the line before, so the command is accepted but no list or count
  // follows.
  EXPECT_EQ(send("ALTER GROUP 3 ADDUSER bob"), Messages{"ALTER GROUP 3 ADDUSER bob"});
  EXPECT_EQ(send("ALTER GROUP 3 REMOVEUSER carol"),
            (Messages{"ALTER GROUP 3 REMOVEUSER carol", "GROUP 3 USERS bob", "GROUP 3 NROFUSERS 1"}));
  EXPECT_EQ(reply("GET GROUP 3 USERS"), "GROUP 3 USERS bob");

  EXPECT_EQ(reply("SET GROUP 3 DISPLAYNAME The Reds"), "GROUP 3 DISPLAYNAME The Reds");
  EXPECT_EQ(reply("GET GROUP 3 DISPLAYNAME"), "GROUP 3 DISPLAYNAME The Reds");

  // The first message answers the command, the second reports the deletion as an event.
  EXPECT_EQ(send("DELETE GROUP 3"), (Messages{"DELETE GROUP 3", "DELETED GROUP 3"}));
  EXPECT_EQ(reply("SEARCH GROUPS CUSTOM"), "GROUPS 1, 2");
  // A group number of 0, one that was deleted and one that was not created get the same error,
  // whether the command reads, changes or deletes.
  for (const char *command : {"DELETE GROUP 0", "DELETE GROUP 3", "ALTER GROUP 9 ADDUSER bob",
                              "SET GROUP 0 DISPLAYNAME X", "GET GROUP 3 USERS"})
    EXPECT_EQ(reply(command), "ERROR 501 Invalid group id") << command;
}

// Owns a directory for one test and deletes it with its contents on leaving the scope, also when a
// failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
    // place.
    char pattern[] = "/tmp/sim_test_XXXXXX";
    // mkdtemp returns a pointer into the local array, so the name is copied into the string before
    // the array goes away.
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads the raw bytes. A file that can't be opened gives an empty string and no error, so a test
// that cares whether the file exists has to ask separately.
std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command names a file, the session writes the picture there, and the answer repeats the path.
// The checks therefore look at the answer and at the file.
TEST_F(Commands, AvatarsAreWrittenAsJpegFiles) {
  TempDir dir;
  const std::string path = dir.file("skypeAbc123.jpg");
  EXPECT_EQ(reply("#2 GET USER alice AVATAR 1 " + path), "#2 USER alice AVATAR 1 " + path);
  const std::string image = contents(path);
  // Needed before the substr calls: with an empty image, size() - 2 would wrap to a huge position
  // and substr would throw.
  ASSERT_GT(image.size(), 4u);
  EXPECT_EQ(image.substr(0, 3), "\xFF\xD8\xFF");  // JPEG start of image
  EXPECT_EQ(image.substr(image.size() - 2), "\xFF\xD9");
  // alice's AVATAR=1 is no file path, and the picture written for her is the built-in one.
  EXPECT_EQ(image, avatar_jpeg());

  const std::string none = dir.file("bob.jpg");
  // bob has no picture: the request succeeds but writes no file. For an unknown user it is an
  // error instead. The exists() check below covers both requests, as they name the same target.
  EXPECT_EQ(reply("#3 GET USER bob AVATAR 1 " + none), "#3 USER bob AVATAR 1 " + none);
  EXPECT_EQ(reply("GET USER nobody AVATAR 1 " + none), "ERROR 122 Unable to load avatar");
  EXPECT_FALSE(std::filesystem::exists(none));

  // A picture file of its own: written as it is; one that is gone is an error.
  const std::string own_picture = dir.file("bob-picture.png");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next command reads it.
  std::ofstream(own_picture, std::ios::binary) << "\x89PNG bob";
  // Changes the state directly, without a command; the session picks up the new path at the next
  // request.
  state.users().find("bob")->set("AVATAR", own_picture);
  EXPECT_EQ(reply("#4 GET USER bob AVATAR 1 " + none), "#4 USER bob AVATAR 1 " + none);
  EXPECT_EQ(contents(none), "\x89PNG bob");
  // The target still exists from the request before, so the error has to come from the picture
  // file that is gone.
  state.users().find("bob")->set("AVATAR", dir.file("gone.png"));
  EXPECT_EQ(reply("#5 GET USER bob AVATAR 1 " + none), "#5 ERROR 122 Unable to load avatar");

  // The own picture: the client reads the named file, "path:1".
  EXPECT_EQ(reply("SET AVATAR 1 " + path + ":1"), "AVATAR 1 " + path + ":1");
  EXPECT_EQ(reply("SET AVATAR 1 " + dir.file("missing.png") + ":1"), "ERROR 9 Invalid value");
  // Without a path there is no file to check, and the command is accepted.
  EXPECT_EQ(reply("SET AVATAR 1"), "AVATAR 1");
}

TEST_F(Commands, ChatsAreCreatedAndWrittenTo) {
  const std::string created = reply("#1 CHAT CREATE alice");
  // Room for the 199 characters that %199s may store and the terminating zero. The conversion
  // stops at a space, which separates the chat name from the property.
  char name[200] = "";
  ASSERT_EQ(std::sscanf(created.c_str(), "#1 CHAT %199s ", name), 1) << created;
  EXPECT_EQ(created, "#1 CHAT " + std::string(name) + " STATUS DIALOG");
  // rfind with start position 0 can match only at the front, so this is a prefix test. What
  // follows the semicolon is left open, and later commands use the name as it was read.
  EXPECT_EQ(std::string(name).rfind("#testuser/$alice;", 0), 0u) << name;
  // The first message in this state gets number 1 and reports two states in a row, SENDING and
  // then SENT.
  EXPECT_EQ(send("CHATMESSAGE " + std::string(name) + " Hello there"),
            (Messages{"CHATMESSAGE 1 STATUS SENDING", "CHATMESSAGE 1 STATUS SENT"}));
  EXPECT_EQ(reply("GET CHATMESSAGE 1 BODY"), "CHATMESSAGE 1 BODY Hello there");
  EXPECT_EQ(reply("CHATMESSAGE #nosuch/$chat Hi"), "ERROR 105 Invalid chat name");
}

TEST_F(Commands, RulesAndMuteShapeTheAnswers) {
  // Rules are matched against the command without its tag: the numbered and the plain form below
  // both hit this pattern, and the error still carries the tag if there was one.
  session.add_rule(ApiSession::Rule::Error, "GET USER * FULLNAME");
  session.add_rule(ApiSession::Rule::NoReply, "PROTOCOL*");
  EXPECT_EQ(send("#4 GET USER alice FULLNAME"), Messages{"#4 ERROR 9901 simulated error"});
  EXPECT_EQ(send("GET USER alice FULLNAME"), Messages{"ERROR 9901 simulated error"});
  EXPECT_EQ(send("#5 PROTOCOL 7"), Messages{});
  // The same user but another property, so the pattern does not match and the normal answer comes
  // back.
  EXPECT_EQ(reply("#6 GET USER alice MOOD_TEXT"), "#6 USER alice MOOD_TEXT Down the rabbit hole");
  // A refused command changes nothing.
  session.add_rule(ApiSession::Rule::Error, "SET USERSTATUS *");
  send("SET USERSTATUS AWAY");
  EXPECT_EQ(reply("GET USERSTATUS"), "USERSTATUS ONLINE");

  session.clear_rules();
  EXPECT_EQ(reply("#7 PROTOCOL 7"), "#7 PROTOCOL 7");
  // Muting goes further than dropping the answers: the status set while muted is not stored
  // either, as the read after unmuting shows.
  session.set_muted(true);
  EXPECT_EQ(send("#8 PING"), Messages{});
  EXPECT_EQ(send("SET USERSTATUS AWAY"), Messages{});
  session.set_muted(false);
  EXPECT_EQ(reply("GET USERSTATUS"), "USERSTATUS ONLINE");

  // The log holds every command as received, without its tag.
  EXPECT_EQ(session.received(),
            (Messages{"GET USER alice FULLNAME", "GET USER alice FULLNAME", "PROTOCOL 7",
                      "GET USER alice MOOD_TEXT", "SET USERSTATUS AWAY", "GET USERSTATUS",
                      "PROTOCOL 7", "PING", "SET USERSTATUS AWAY", "GET USERSTATUS"}));
  session.clear_received();
  EXPECT_TRUE(session.received().empty());
}

// How a client may speak the API otherwise, as the profile's [profile]
// section chooses it: each setting against the same commands.
TEST(ClientForms, TheProfileChoosesHowTheClientSpeaks) {
  struct Case {
    const char *setting;
    Messages answers;  // to "#0 NAME Pidgin", "#1 PROTOCOL 7", "#2 PING"
  };
  // The first row, without a setting, is the default the others differ from. UNNUMBERED drops the
  // tag from the answers to NAME and PROTOCOL but not to PING, and DENIED changes just the answer
  // to NAME.
  const Case cases[] = {
      {"", {"#0 OK", "#1 PROTOCOL 7", "#2 PONG"}},
      {"HANDSHAKE=UNNUMBERED", {"OK", "PROTOCOL 7", "#2 PONG"}},
      {"PROTOCOL=4", {"#0 OK", "#1 PROTOCOL 4", "#2 PONG"}},
      {"API_ACCESS=ASK", {"#1 PROTOCOL 7", "#2 PONG"}},  // NAME held
      {"API_ACCESS=DENIED", {"#0 ERROR 68 Access denied", "#1 PROTOCOL 7", "#2 PONG"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    // The setting becomes one more line of the section; the empty one leaves a blank line. State
    // and session are new for each row, so a decision about NAME can't reach the next.
    State state = parse_profile(std::string("[profile]\nhandle=me\n") + c.setting + "\n");
    ApiSession session{state};
    Messages answers;
    // The answers are joined into one list, so a held NAME shows as a shorter list and not as an
    // empty entry.
    for (const char *command : {"#0 NAME Pidgin", "#1 PROTOCOL 7", "#2 PING"})
      for (std::string &answer : session.receive(command)) answers.push_back(std::move(answer));
    EXPECT_EQ(answers, c.answers);
  }
}

// The client asks its user before it lets a program in: every "NAME" waits
// for the answer, and later ones are answered at once.
TEST(ClientForms, HeldNamesAreAnsweredOnceTheUserDecides) {
  // Each decision needs its own session, because the session remembers it for later NAME commands.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "denied");
    State state = parse_profile("[profile]\nhandle=me\nAPI_ACCESS=ASK\nHANDSHAKE=UNNUMBERED\n");
    ApiSession session{state};
    EXPECT_EQ(session.receive("#0 NAME Pidgin"), Messages{});
    EXPECT_EQ(session.receive("#1 NAME Pidgin"), Messages{});
    const std::string answer = allowed ? "OK" : "ERROR 68 Access denied";
    // Two commands were held, so two answers come out. They carry no tags because this profile
    // also sets HANDSHAKE=UNNUMBERED.
    EXPECT_EQ(session.answer_held_names(allowed), (Messages{answer, answer}));
    // The first call emptied the queue; a second decision has no one left to answer.
    EXPECT_EQ(session.answer_held_names(allowed), Messages{});
    EXPECT_EQ(session.receive("#2 NAME Pidgin"), Messages{answer});
  }
}

// A client that announces a new transfer by its status, and one whose long
// answers the control socket asks for.
TEST(ClientForms, StatusFirstTransfersAndPaddedAnswers) {
  // A section without any properties is enough to make ana a user who can send a file.
  State state = parse_profile("[profile]\nhandle=me\nTRANSFERS=STATUS_FIRST\n[user:ana]\n");
  // The single notification gives just the status, so a program has to ask for the transfer's type
  // itself, as the next request does.
  EXPECT_EQ(run_console_command(state, "sendfile ana 10 a.txt").notifications,
            Messages{"FILETRANSFER 1 STATUS NEW"});
  ApiSession session{state};
  EXPECT_EQ(session.receive("#1 GET FILETRANSFER 1 TYPE"), Messages{"#1 FILETRANSFER 1 TYPE INCOMING"});
  // The padded length leaves out the tag: "PONG" is 4 characters, a space makes 5, and 7 fillers
  // reach 12.
  session.add_rule(ApiSession::Rule::Pad, "PING", 12);
  EXPECT_EQ(session.receive("#2 PING"), Messages{"#2 PONG xxxxxxx"});
  // The rule names PING, so other answers keep their length.
  EXPECT_EQ(session.receive("#3 GET CURRENTUSERHANDLE"), Messages{"#3 CURRENTUSERHANDLE me"});
}

TEST(SplitTag, SeparatesTheRequestNumber) {
  // The tag keeps its "#", so it can be put in front of an answer unchanged.
  EXPECT_EQ(split_tag("#12 GET USERSTATUS"), std::make_pair(std::string_view("#12"),
                                                            std::string_view("GET USERSTATUS")));
  // Several spaces after the tag are skipped, not left at the front of the command.
  EXPECT_EQ(split_tag("#12   PING").second, "PING");
  EXPECT_EQ(split_tag("PING").first, "");
  // A tag with nothing behind it gives an empty command, not an error.
  EXPECT_EQ(split_tag("#12"), std::make_pair(std::string_view("#12"), std::string_view()));
}

// Console lines and API commands act on the same state here, so a change made with run() can be
// checked with reply().
class Console : public Commands {
 protected:
  ConsoleResult run(const std::string &line) { return run_console_command(state, line); }
};

TEST_F(Console, ChangesNotifyAsTheClientWould) {
  struct Case {
    const char *line;
    Messages notifications;
  };
  // The rows build on each other: alice ends with the status of the last presence row, and bob's
  // mood rows have to stand before the row that deletes him. A mood without text clears it.
  const Case cases[] = {
      {"presence alice DND", {"USER alice ONLINESTATUS DND"}},
      {"presence alice online", {"USER alice ONLINESTATUS ONLINE"}},  // words in any case
      {"Presence alice Away", {"USER alice ONLINESTATUS AWAY"}},
      {"mood bob Building things", {"USER bob MOOD_TEXT Building things"}},
      {"mood bob", {"USER bob MOOD_TEXT "}},
      {"displayname alice Ally", {"USER alice DISPLAYNAME Ally"}},
      {"add erin Erin Example", {"USER erin BUDDYSTATUS 3"}},
      {"delete bob", {"USER bob BUDDYSTATUS 1", "GROUP 1 USERS alice", "GROUP 1 NROFUSERS 1"}},
      {"authrequest frank Hi, it is Frank", {"USER frank RECEIVEDAUTHREQUEST Hi, it is Frank"}},
      {"notify CHATMESSAGE 42 STATUS RECEIVED", {"CHATMESSAGE 42 STATUS RECEIVED"}},
  };
  for (const Case &c : cases) {
    const ConsoleResult result = run(c.line);
    EXPECT_TRUE(result.ok) << c.line;
    EXPECT_EQ(result.notifications, c.notifications) << c.line;
  }
  EXPECT_EQ(reply("GET USER alice ONLINESTATUS"), "USER alice ONLINESTATUS AWAY");
  EXPECT_EQ(reply("GET USER erin FULLNAME"), "USER erin FULLNAME Erin Example");
  // erin was added and bob deleted by the rows above. frank asked for authorization, which makes
  // him known but not a contact.
  EXPECT_EQ(reply("SEARCH FRIENDS"), "USERS alice, erin");
  EXPECT_EQ(reply("GET USER frank ISAUTHORIZED"), "USER frank ISAUTHORIZED FALSE");
}

// What the user changes in the client's own windows: a group's members,
// and who is logged in.
TEST_F(Console, GroupsAndTheUserChangeInTheClientsWindows) {
  struct Case {
    const char *line;
    Messages notifications;
  };
  // The two removals run in turn, so the second leaves group 1 with an empty list and a count of
  // 0.
  const Case cases[] = {
      {"groupadd 2 carol", {"GROUP 2 USERS carol", "GROUP 2 NROFUSERS 1"}},
      {"groupremove 1 alice", {"GROUP 1 USERS bob", "GROUP 1 NROFUSERS 1"}},
      {"groupremove 1 bob", {"GROUP 1 USERS ", "GROUP 1 NROFUSERS 0"}},
      {"login someone.else", {"CURRENTUSERHANDLE someone.else"}},
  };
  for (const Case &c : cases) {
    const ConsoleResult result = run(c.line);
    EXPECT_TRUE(result.ok) << c.line;
    EXPECT_EQ(result.notifications, c.notifications) << c.line;
  }
  EXPECT_EQ(reply("GET CURRENTUSERHANDLE"), "CURRENTUSERHANDLE someone.else");
  // These depend on the rows above: carol is already in group 2 by now. Otherwise the group is
  // unknown, the user is no member, or an argument is missing.
  for (const char *mistake : {"groupadd 7 carol", "groupadd 2 carol", "groupremove 1 carol",
                              "groupadd 2", "login"})
    EXPECT_FALSE(run(mistake).ok) << mistake;
}

TEST_F(Console, MistakesChangeNothing) {
  // alice can't be added because she is a contact, and carol can't be deleted because she isn't.
  // "busy" is not among the accepted statuses, and the remaining lines name an unknown user, lack
  // an argument or use an unknown word.
  for (const char *line : {"presence nobody ONLINE", "presence alice", "presence alice busy",
                           "delete carol",
                           "add alice", "frobnicate", "notify"}) {
    const ConsoleResult result = run(line);
    EXPECT_FALSE(result.ok) << line;
    EXPECT_TRUE(result.notifications.empty()) << line;
    // A refused line still has to tell the person at the console something.
    EXPECT_FALSE(result.output.empty()) << line;
  }
  EXPECT_EQ(reply("SEARCH FRIENDS"), "USERS alice, bob");
  // The command just sets a flag in the result; ending is left to the caller.
  EXPECT_TRUE(run("quit").quit);
  EXPECT_FALSE(run("state").output.empty());
}

}  // namespace
}  // namespace sim
