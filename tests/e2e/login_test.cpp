// SPDX-License-Identifier: GPL-2.0-or-later
// Logging in through the Skype client, the identity learned from it,
// keep-alive and logout.
#include "channel/identity.h"
#include "channel/session.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "e2e_support.h"
#include "contacts/contact_events.h"
#include "contacts/info.h"

#include <blist.h>
#include <status.h>

#include <chrono>

namespace {

using e2e::connection_error;
using host::contains_in_order;

class Login : public host::PluginTest {};

TEST_F(Login, GoesThroughTheStepsAndLearnsTheIdentity) {
  PurpleAccount *account = login("TestUser");
  ASSERT_TRUE(purple_account_is_connected(account));

  EXPECT_EQ(host().texts("progress"),
            (std::vector<std::string>{"0/5 Connecting", "1/5 Authorizing", "2/5 Initializing",
                                      "3/5 Hiding Skype", "4/5 Connected"}));
  // Skype's spelling of the name.
  EXPECT_STREQ(purple_account_get_username(account), "testuser");
  EXPECT_STREQ(purple_account_get_alias(account), "Test User");
  // Renamed before it counts as connected: the host knows it by that name.
  EXPECT_EQ(host().texts("connected"), std::vector<std::string>{"testuser"});

  const auto commands = e2e::commands_after(host(), sim(), "SEARCH FRIENDS");
  EXPECT_TRUE(contains_in_order(
      commands, {"NAME Pidgin", "PROTOCOL 7", "SET SILENT_MODE ON", "MINIMIZE",
                 "GET PROFILE FULLNAME", "GET CURRENTUSERHANDLE",
                 // the account's status goes to Skype; having no message,
                 // it leaves the user's Skype mood text alone
                 "SET USERSTATUS ONLINE", "CREATE APPLICATION libpurple_typing",
                 "SEARCH FRIENDS"}))
      << testing::PrintToString(commands);
  for (const std::string &command : commands)
    EXPECT_NE(command.rfind("SET PROFILE MOOD_TEXT", 0), 0u) << command;
}

// An account is for one Skype user: when the client is logged in as
// another, the login ends for good (a reconnect would meet the same user)
// with an error naming both. Names are compared as Skype compares them:
// without regard to case, a "live:" name as it stands.
TEST_F(Login, AnAccountOfAnotherSkypeUserEndsWithAnErrorNamingBoth) {
  struct Case {
    const char *account;
    bool same_user;
  };
  const Case cases[] = {
      {"Somebody.Else", false}, {"live:testuser", false}, {"testuser2", false},
      {"TESTUSER", true},  // the client's spelling from then on
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.account);
    host().clear_events();
    PurpleAccount *account = host().new_account(c.account);
    host().connect(account);
    ASSERT_TRUE(host().run_until(
        [&] { return purple_account_is_connected(account) || !host().texts("conn_error").empty(); },
        15000));
    if (c.same_user) {
      EXPECT_TRUE(host().texts("conn_error").empty()) << host().dump_events();
      EXPECT_STREQ(purple_account_get_username(account), "testuser");
    } else {
      const std::string error = connection_error(
          host(), std::string("Skype is logged in as testuser, but this account is for ") + c.account +
                      ". Log in to Skype as " + c.account + ", or use an account for testuser.");
      EXPECT_TRUE(e2e::error_is_fatal(error)) << host().dump_events();
      EXPECT_TRUE(host().texts("connected").empty());
      EXPECT_STREQ(purple_account_get_username(account), c.account);  // not renamed
    }
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
  }
}

TEST_F(Login, AStatusMessageChosenInTheHostBecomesTheMood) {
  PurpleAccount *account = host().new_account("testuser");
  purple_account_set_status(account, "away", TRUE, "message", "<i>back</i> soon", nullptr);
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(account); }, 15000));
  EXPECT_TRUE(contains_in_order(e2e::commands_after(host(), sim(), "SEARCH FRIENDS"),
                                {"SET USERSTATUS AWAY", "SET PROFILE MOOD_TEXT back soon"}));
}

TEST_F(Login, WorksForAnAccountOutsideTheAccountListAsInBitlbee) {
  PurpleAccount *account = login("testuser", /*add_to_list=*/false);
  EXPECT_TRUE(purple_account_is_connected(account));
}

TEST_F(Login, ARefusedAttachEndsTheLoginAtOnce) {
  for (const char *refused : {"NAME Pidgin", "PROTOCOL 7"}) {
    SCOPED_TRACE(refused);
    sim().clear_rules();
    sim().error_for(refused);
    PurpleAccount *account = host().new_account("testuser");
    const auto start = std::chrono::steady_clock::now();
    host().connect(account);
    ASSERT_TRUE(host().run_until(
        [&] { return !connection_error(host(), "Skype client not ready").empty(); }, 15000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(e2e::error_is_fatal(connection_error(host(), "Skype client not ready")));
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
    host().clear_events();
  }
}

// Between two logins the client may have changed its user: each login asks
// who it is, and the account of the user it is now logs in.
TEST_F(Login, EachLoginAsksWhoTheClientsUserIs) {
  PurpleAccount *account = login();
  host().disconnect(account);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
  services().start_simulator(host::write_file(services(), "other.ini", "[profile]\nhandle=other.user\n"));
  host().clear_events();
  PurpleAccount *other = login("other.user");
  EXPECT_TRUE(purple_account_is_connected(other));
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "GET CURRENTUSERHANDLE"));
  host().disconnect(other);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(other); }));
  // The first account is not the client's user any more.
  host().connect(account);
  EXPECT_TRUE(host().run_until([&] {
    return !connection_error(host(), "Skype is logged in as other.user, but this account is for "
                                     "testuser. Log in to Skype as testuser, or use an account for "
                                     "other.user.")
                .empty();
  }));
}

// Linked into the test so the reply wait can be shortened.
class LoginLinked : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
};

TEST_F(LoginLinked, KeepAliveThatGetsAnErrorEndsTheConnection) {
  PurpleAccount *account = login();
  ASSERT_TRUE(e2e::synced(host(), account));
  e2e::settle(host());
  sim().clear_log();
  PurpleConnection *gc = purple_account_get_connection(account);
  e2e::protocol_info()->keepalive(gc);  // answered: still connected
  e2e::settle(host());
  EXPECT_TRUE(purple_account_is_connected(account));
  EXPECT_TRUE(host().texts("conn_error").empty());
  // The keep-alive's and the settling one.
  EXPECT_EQ(sim().received_commands(), (std::vector<std::string>{"PING", "PING"}));

  sim().error_for("PING");
  e2e::protocol_info()->keepalive(gc);
  EXPECT_TRUE(host().run_until(
      [&] { return !connection_error(host(), "Skype not responding").empty(); }));
}

TEST_F(LoginLinked, WithoutSyncTheSkypeStatusIsLeftAlone) {
  PurpleAccount *account = host().new_account("testuser");
  purple_account_set_bool(account, "skype_sync", FALSE);
  host().connect(account);
  ASSERT_TRUE(e2e::synced(host(), account));
  e2e::settle(host());
  auto commands = sim().received_commands();
  // The login's own status step would come before the typing channel; later
  // status changes are libpurple's, through the set_status slot.
  const auto typing = std::find(commands.begin(), commands.end(), "CREATE APPLICATION libpurple_typing");
  ASSERT_NE(typing, commands.end());
  for (auto command = commands.begin(); command != typing; ++command)
    EXPECT_NE(command->rfind("SET USERSTATUS", 0), 0u) << *command;

  sim().clear_log();
  host().disconnect(account);
  commands = e2e::commands_after(host(), sim(), "SET SILENT_MODE OFF");
  EXPECT_EQ(commands, std::vector<std::string>{"SET SILENT_MODE OFF"});
}

TEST_F(LoginLinked, LogoutSetsOfflineAndEndsSilentMode) {
  PurpleAccount *account = login();
  // The list's refresh asks without waiting: it is over before the logout.
  ASSERT_TRUE(e2e::synced(host(), account));
  e2e::settle(host());
  sim().clear_log();
  host().clear_events();
  host().disconnect(account);
  const auto commands = e2e::commands_after(host(), sim(), "SET SILENT_MODE OFF");
  EXPECT_EQ(commands, (std::vector<std::string>{"SET USERSTATUS OFFLINE", "SET SILENT_MODE OFF"}));
  EXPECT_TRUE(purple_account_is_disconnected(account));
  EXPECT_EQ(host().texts("disconnected"), std::vector<std::string>{"testuser"});
  EXPECT_TRUE(host().texts("conn_error").empty());
}

// The own Skype name becomes the account's user name, which libpurple
// stores, and goes into commands as it stands: an answer that names no
// Skype user is not taken, and the account keeps its name.
TEST_F(LoginLinked, AnOwnNameNoSkypeUserCanHaveIsNotTaken) {
  PurpleAccount *account = host().new_account("Somebody.Else");
  for (const char *handle : {"two words", "tab\\tname", "line\\nfeed", "bell\x07" "name", "9lives",
                             "slash/name", "\xc3\xbc" "ber"}) {
    SCOPED_TRACE(handle);
    services().start_simulator(
        host::write_file(services(), "own.ini", std::string("[profile]\nhandle=") + handle + "\n"));
    host().clear_events();
    host().connect(account);
    ASSERT_TRUE(e2e::synced(host(), account));
    e2e::settle(host());
    EXPECT_STREQ(purple_account_get_username(account), "Somebody.Else");
    EXPECT_EQ(skype_known_account_username(), nullptr);
    EXPECT_EQ(host().texts("connected"), std::vector<std::string>{"Somebody.Else"});
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
  }
  // A name a Skype user can have is taken. It is not this account's user,
  // nor that of "j.doe_2": a "live:" name is one as it stands, in any case.
  services().start_simulator(host::write_file(services(), "own.ini", "[profile]\nhandle=live:j.doe_2\n"));
  host().clear_events();
  host().connect(account);
  EXPECT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }));
  EXPECT_STREQ(skype_known_account_username(), "live:j.doe_2");
  host().disconnect(account);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
  for (const char *other : {"j.doe_2", "LIVE:J.Doe_2"}) {
    SCOPED_TRACE(other);
    host().clear_events();
    PurpleAccount *live = host().new_account(other);
    host().connect(live);
    ASSERT_TRUE(host().run_until(
        [&] { return purple_account_is_connected(live) || !host().texts("conn_error").empty(); }));
    const bool same_user = std::string(other) == "LIVE:J.Doe_2";
    EXPECT_EQ(purple_account_is_connected(live), same_user);
    if (same_user) {
      EXPECT_EQ(host().texts("connected"), std::vector<std::string>{"live:j.doe_2"});
    }
    host().disconnect(live);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(live); }));
  }
}

// Skype refused to tell the own name at login: it is asked again, and a
// report about the user meanwhile does not make them their own buddy.
TEST_F(LoginLinked, ARefusedOwnNameIsAskedAgain) {
  sim().error_for("GET CURRENTUSERHANDLE");
  PurpleAccount *account = host().new_account("TestUser");
  host().connect(account);
  ASSERT_TRUE(e2e::synced(host(), account));
  e2e::quiet(host(), sim());  // every report that asks for the name again is handled
  EXPECT_STREQ(purple_account_get_username(account), "TestUser");
  EXPECT_EQ(skype_known_account_username(), nullptr);

  sim().clear_rules();
  sim().inject("USER testuser BUDDYSTATUS 3");
  EXPECT_TRUE(host().run_until(
      [&] { return g_strcmp0(purple_account_get_username(account), "testuser") == 0; }));
  EXPECT_STREQ(skype_known_account_username(), "testuser");
  e2e::quiet(host(), sim());
  EXPECT_EQ(purple_find_buddy(account, "testuser"), nullptr);
  EXPECT_TRUE(purple_account_is_connected(account));
}

// The own name learned only after the login names another user: the
// connection ends then, as the login would have.
TEST_F(LoginLinked, AnOwnNameLearnedLaterOfAnotherUserEndsTheConnection) {
  sim().error_for("GET CURRENTUSERHANDLE");
  PurpleAccount *account = host().new_account("Somebody.Else");
  host().connect(account);
  ASSERT_TRUE(e2e::synced(host(), account));
  e2e::quiet(host(), sim());
  sim().clear_rules();
  sim().inject("USER testuser BUDDYSTATUS 3");
  const std::string error = "Skype is logged in as testuser, but this account is for Somebody.Else. "
                            "Log in to Skype as Somebody.Else, or use an account for testuser.";
  EXPECT_TRUE(host().run_until([&] { return !connection_error(host(), error).empty(); }))
      << host().dump_events();
  EXPECT_TRUE(e2e::error_is_fatal(connection_error(host(), error)));
  EXPECT_STREQ(purple_account_get_username(account), "Somebody.Else");
}

// "NAME" waits for Skype's user (below); every later command of the
// attach has the usual time-out.
TEST_F(LoginLinked, AnUnansweredProtocolEndsTheLoginAfterTheWait) {
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  sim().no_reply_for("PROTOCOL 7");
  PurpleAccount *account = host().new_account("testuser");
  host().connect(account);
  EXPECT_TRUE(host().run_until(
      [&] { return !connection_error(host(), "Skype client not ready").empty(); }, 5000));
  EXPECT_EQ(host().texts("progress").back(), "2/5 Initializing");
}

}  // namespace

namespace {

class LoginWithoutFullName : public host::PluginTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "nameless.ini", "[profile]\nhandle=testuser\nFULLNAME=\n");
  }
};

TEST_F(LoginWithoutFullName, SetsTheEmptyAlias) {
  PurpleAccount *account = host().new_account("testuser");
  purple_account_set_alias(account, "Old Alias");
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(account); }, 15000));
  const char *alias = purple_account_get_alias(account);
  EXPECT_STREQ(alias != nullptr ? alias : "", "");
}

}  // namespace

namespace {

// One Skype client serves one account: a second one is refused, and the
// first keeps its channel, its status and its notifications.
class TwoAccounts : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\n[user:alice]\nONLINESTATUS=ONLINE\n");
  }
  int friends() const override { return 1; }

  // The client, started again, is logged in as the second account's user.
  void client_logs_in_as_second_user() {
    services().start_simulator(host::write_file(
        services(), "second.ini", "[profile]\nhandle=second.user\n[user:alice]\nONLINESTATUS=ONLINE\n"));
  }

  std::string alice_status() {
    PurpleBuddy *alice = purple_find_buddy(acct_, "alice");
    if (alice == nullptr) return "(no buddy)";
    return purple_status_get_id(purple_presence_get_active_status(purple_buddy_get_presence(alice)));
  }
};

TEST_F(TwoAccounts, TheSecondIsRefusedAndTheFirstGoesOn) {
  const std::string refusal =
      "Skype is already connected through the account testuser. Only one account at a time "
      "can use the Skype client.";
  const char *presences[] = {"AWAY", "DND"};
  for (const bool listed : {true, false}) {  // as Pidgin and as bitlbee keep accounts
    SCOPED_TRACE(listed ? "listed" : "unlisted");
    host().clear_events();
    PurpleAccount *second = host().new_account(listed ? "second.user" : "third.user", listed);
    host().connect(second);
    ASSERT_TRUE(host().run_until([&] { return !connection_error(host(), refusal).empty(); }));
    EXPECT_TRUE(e2e::error_is_fatal(connection_error(host(), refusal)));
    ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(second) == nullptr; }));

    // The first account still talks to the client, both ways.
    EXPECT_TRUE(purple_account_is_connected(acct_));
    EXPECT_EQ(skype_get_account(), acct_);
    sim().console(std::string("presence alice ") + presences[listed ? 0 : 1]);
    EXPECT_TRUE(host().run_until([&] { return alice_status() == (listed ? "away" : "unavailable"); }))
        << alice_status();
    e2e::settle(host());
  }
  // The second account's login and logout sent nothing to the client.
  for (const std::string &command : sim().received_commands()) {
    EXPECT_TRUE(command.rfind("GET USER alice", 0) == 0 || command == "PING") << command;
  }
  const auto *gc = purple_account_get_connection(acct_);
  e2e::protocol_info()->keepalive(const_cast<PurpleConnection *>(gc));
  EXPECT_TRUE(purple_account_is_connected(acct_));
}

// A request made for the refused account before its connection closes
// never reaches its handler: the host has freed the connection by then.
TEST_F(TwoAccounts, TheRefusedAccountsRequestsEndWithItsConnection) {
  PurpleAccount *second = host().new_account("second.user");
  host().connect(second);
  PurpleConnection *gc = purple_account_get_connection(second);
  ASSERT_NE(gc, nullptr);
  sim().no_reply_for("GET USER alice *");
  skype_get_info(gc, "alice");
  EXPECT_NE(skype_requests_outstanding(gc), 0u);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(second) == nullptr; }));
  EXPECT_EQ(skype_requests_outstanding(gc), 0u);
}

TEST_F(TwoAccounts, TheSecondCanLogInOnceTheFirstHasLoggedOut) {
  PurpleAccount *second = host().new_account("second.user");
  host().connect(second);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(second) == nullptr; }));
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  client_logs_in_as_second_user();
  host().connect(second);
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(second); }, 15000));
}


// Every account has a session of its own, from login to logout: a refused
// second account has none and leaves the first one's alone, and what a
// session holds (here an open authorisation request) ends with it.
TEST_F(TwoAccounts, EachAccountHasItsOwnSessionWhichEndsAtLogout) {
  SkypeSession *first = skype_session_of_account(acct_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->account, acct_);
  EXPECT_EQ(skype_sessions(), std::vector<SkypeSession *>{first});

  PurpleAccount *second = host().new_account("second.user");
  host().connect(second);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(second) == nullptr; }));
  EXPECT_EQ(skype_session_of_account(second), nullptr);
  EXPECT_EQ(skype_sessions(), std::vector<SkypeSession *>{first});
  EXPECT_EQ(skype_session_of_account(acct_), first);

  // Requests are numbered from 1 in each test's process; both stay open.
  host().answer_requests(-1);
  sim().console("authrequest mallory let me in");
  ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 1; }));
  skype_auth_allow(GUINT_TO_POINTER(1));
  EXPECT_TRUE(host().run_until([&] {
    return e2e::contains(sim().received_commands(), "SET USER mallory ISAUTHORIZED TRUE");
  }));
  sim().console("authrequest oscar please");
  // Asked once Skype has told about oscar; mallory's question is still shown.
  ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 2; }));

  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  EXPECT_EQ(skype_sessions(), std::vector<SkypeSession *>{});

  client_logs_in_as_second_user();
  host().connect(second);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(second); }, 15000));
  SkypeSession *second_session = skype_session_of_account(second);
  ASSERT_NE(second_session, nullptr);
  EXPECT_EQ(second_session->account, second);
  // The first session's open request ended with it: its answer sends nothing.
  skype_auth_allow(GUINT_TO_POINTER(2));
  e2e::settle(host());
  for (const std::string &command : sim().received_commands())
    EXPECT_EQ(command.find("SET USER oscar"), std::string::npos) << command;
}

}  // namespace

namespace {

// The user told Skype not to let the plugin in: waiting cannot change that,
// so the error is final and names what to do.
class LoginDenied : public host::PluginTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "denied.ini", "[profile]\nhandle=testuser\nAPI_ACCESS=DENIED\n");
  }
};

TEST_F(LoginDenied, IsFinal) {
  const std::string denied =
      "Skype denied this program access. Allow it in Skype's settings for other programs' "
      "access, then connect again.";
  host().reconnect_after_errors(50);
  PurpleAccount *account = host().new_account("testuser");
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return !connection_error(host(), denied).empty(); }));
  EXPECT_TRUE(e2e::error_is_fatal(connection_error(host(), denied)));
  EXPECT_EQ(host().texts("progress").back(), "1/5 Authorizing");
  host().iterate(300);
  EXPECT_TRUE(host().texts("reconnect").empty());
  EXPECT_FALSE(e2e::contains(sim().received_commands(), "PROTOCOL 7"));
}

}  // namespace

namespace {

long count_of(const std::vector<std::string> &items, const std::string &item) {
  return std::count(items.begin(), items.end(), item);
}

// Skype asks its user whether to let a new program in, and answers "NAME"
// only after the click: the login says what it waits for and waits, however
// long that takes, for the answer or the client's going away.
class LoginWaitingForTheUser : public LoginLinked {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "ask.ini",
                            "[profile]\nhandle=testuser\nAPI_ACCESS=ASK\n[user:alice]\n");
  }
  void TearDown() override {
    skype_messaging_set_reply_timeout(std::chrono::seconds(10));
    LoginLinked::TearDown();
  }
};

TEST_F(LoginWaitingForTheUser, WaitsForTheAnswerAndAsksOnce) {
  const std::string waiting = "1/5 Waiting for you to allow this program in Skype";
  const std::string denied =
      "Skype denied this program access. Allow it in Skype's settings for other programs' "
      "access, then connect again.";
  struct Case {
    const char *user;  // what Skype's user does: a console command, or "vanish"
    bool connected;
    std::string error;  // the connection error that ends the login, "" for none
  };
  const Case cases[] = {
      {"allow", true, ""},
      {"deny", false, denied},
      {"vanish", false, "Skype program closed"},
  };
  // Far shorter than the user takes: only "NAME" may wait longer.
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(300));
  host().reconnect_after_errors(50);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    services().start_simulator(profile_path());
    host().clear_events();
    PurpleAccount *account = host().new_account("testuser");
    host().connect(account);
    ASSERT_TRUE(host().run_until([&] { return e2e::contains(host().texts("progress"), waiting); }))
        << host().dump_events();
    EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{});
    // A login that starts again meanwhile does not ask Skype's user again.
    skype_login(account);
    e2e::settle(host());
    EXPECT_EQ(count_of(sim().received_commands(), "NAME Pidgin"), 1);

    if (std::string(c.user) == "vanish")
      sim().vanish();
    else
      sim().console(c.user);
    ASSERT_TRUE(host().run_until([&] {
      return purple_account_is_connected(account) || !host().texts("conn_error").empty();
    }, 15000)) << host().dump_events();
    EXPECT_EQ(purple_account_is_connected(account), c.connected);
    if (!c.error.empty()) {
      EXPECT_NE(connection_error(host(), c.error), "") << host().dump_events();
    }
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(account) == nullptr; }));
  }
}

// A client may answer the attach before it numbers anything, and an older
// one agrees to a lower protocol: the login goes on without what needs a
// later one.
class LoginHandshake : public LoginLinked {
 protected:
  void TearDown() override {
    skype_messaging_set_reply_timeout(std::chrono::seconds(10));
    LoginLinked::TearDown();
  }
};

TEST_F(LoginHandshake, NumberedOrNotAndOlderProtocols) {
  struct Case {
    const char *name;
    const char *client;  // lines of the profile's [profile] section
    bool typing;         // typing notices are sent
    const char *logged;  // the debug line about the protocol, "" for none
  };
  const Case cases[] = {
      {"numbered", "", true, ""},
      {"unnumbered", "HANDSHAKE=UNNUMBERED\n", true, ""},
      {"unnumbered, protocol 4", "HANDSHAKE=UNNUMBERED\nPROTOCOL=4\n", false,
       "Skype speaks protocol 4 of 7; left out: typing notices (protocol 5)\n"},
      {"protocol 6", "PROTOCOL=6\n", true, "Skype speaks protocol 6 of 7; left out: nothing\n"},
  };
  // A handshake that nothing matched would end the login at once.
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(2000));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().start_simulator(host::write_file(
        services(), "handshake.ini",
        std::string("[profile]\nhandle=testuser\n") + c.client + "[user:alice]\nONLINESTATUS=ONLINE\n"));
    host().clear_events();
    PurpleAccount *account = login();
    ASSERT_TRUE(e2e::synced(host(), account)) << host().dump_events();
    if (*c.logged != '\0') {
      EXPECT_TRUE(e2e::logged(host(), c.logged));
    }
    PurpleConnection *gc = purple_account_get_connection(account);
    e2e::protocol_info()->send_typing(gc, "alice", PURPLE_TYPING);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    const auto commands = sim().received_commands();
    EXPECT_EQ(e2e::contains(commands, "CREATE APPLICATION libpurple_typing"), c.typing);
    EXPECT_EQ(e2e::contains(commands, "ALTER APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING"),
              c.typing);
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(account) == nullptr; }));
  }
}

// The unnumbered refusal ends the login as the numbered one does.
TEST_F(LoginHandshake, AnUnnumberedRefusalEndsTheLogin) {
  services().start_simulator(host::write_file(
      services(), "refusing.ini", "[profile]\nhandle=testuser\nHANDSHAKE=UNNUMBERED\nAPI_ACCESS=DENIED\n"));
  PurpleAccount *account = host().new_account("testuser");
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 15000));
  EXPECT_TRUE(e2e::error_is_fatal(connection_error(
      host(), "Skype denied this program access. Allow it in Skype's settings for other "
              "programs' access, then connect again.")))
      << host().dump_events();
}

}  // namespace

namespace {

// Skype logged in as someone else while the account is connected: the
// connection ends, naming both, and the next login asks whom Skype serves.
class SkypeUserChanges : public e2e::LoggedInTest {};

TEST_F(SkypeUserChanges, AnotherUserEndsTheConnectionNamingBoth) {
  const std::string error =
      "Skype is now logged in as someone.else, not as testuser. Connect again to use Skype as "
      "someone.else.";
  struct Case {
    const char *who;
    std::string error;  // the connection's error, "" for none
  };
  for (const Case &c : {Case{"testuser", ""}, Case{"someone.else", error}}) {
    SCOPED_TRACE(c.who);
    sim().console(std::string("login ") + c.who);
    if (c.error.empty()) {
      ASSERT_TRUE(e2e::quiet(host(), sim()));
      EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{});
      EXPECT_TRUE(purple_account_is_connected(acct_));
    } else {
      EXPECT_TRUE(host().run_until([&] { return !connection_error(host(), c.error).empty(); }))
          << host().dump_events();
    }
  }
  EXPECT_TRUE(e2e::error_is_fatal(connection_error(host(), error))) << host().dump_events();
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  // Nothing renamed the account while its connection ended.
  EXPECT_STREQ(purple_account_get_username(acct_), "testuser");
  // The next login asks whom Skype serves, and ends naming both.
  sim().clear_log();
  host().clear_events();
  host().connect(acct_);
  EXPECT_TRUE(host().run_until([&] {
    return !connection_error(host(), "Skype is logged in as someone.else, but this account is for "
                                     "testuser. Log in to Skype as testuser, or use an account for "
                                     "someone.else.")
                .empty();
  })) << host().dump_events();
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "GET CURRENTUSERHANDLE"));
}

}  // namespace
