// SPDX-License-Identifier: GPL-2.0-or-later
// "USER" notifications about contacts: presence, mood, display name,
// additions, deletions and authorisation requests.
#include "e2e_support.h"
#include "plugin/dispatcher.h"

#include <account.h>
#include <blist.h>
#include <signals.h>

#include <functional>

namespace {

using Commands = std::vector<std::string>;

class ContactEventsTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(
        services(), "p.ini",
        "[profile]\nhandle=testuser\n"
        "[user:alice]\nONLINESTATUS=ONLINE\nFULLNAME=Alice A\nAVATAR=1\n"
        "[user:dave]\nBUDDYSTATUS=2\nONLINESTATUS=ONLINE\nFULLNAME=Dave D\n"
        "[user:erin]\nBUDDYSTATUS=2\nONLINESTATUS=AWAY\n"
        "[user:+4477]\nBUDDYSTATUS=2\nONLINESTATUS=SKYPEOUT\n"
        "[user:mallory]\nBUDDYSTATUS=1\nFULLNAME=Mal Lory\nISAUTHORIZED=FALSE\n"
        "[user:trent]\nBUDDYSTATUS=1\nISAUTHORIZED=TRUE\n"
        "[user:oscar]\nBUDDYSTATUS=1\nISAUTHORIZED=FALSE\n"
        "[group:1]\nDISPLAYNAME=Crew\nTYPE=CUSTOM_GROUP\nUSERS=dave\n");
  }
  int friends() const override { return 1; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    host().clear_events();
  }

  // The notification as the dispatcher gets it from the client.
  void notify(const char *text) { skype_handle_received_message(g_strdup(text)); }

  PurpleBuddy *buddy(const char *name) { return purple_find_buddy(acct_, name); }
  std::string stored_text(const char *name) {
    const char *text = static_cast<const char *>(purple_buddy_get_protocol_data(buddy(name)));
    return text != nullptr ? text : "(null)";
  }
  const char *group_of(const char *name) {
    return buddy(name) ? purple_group_get_name(purple_buddy_get_group(buddy(name))) : "(none)";
  }
};

TEST_F(ContactEventsTest, MoodAndDisplayNameOfABuddy) {
  notify("USER alice MOOD_TEXT two\nlines & <more>");
  EXPECT_EQ(stored_text("alice"), "two lines &amp; &lt;more&gt;");
  notify("USER alice MOOD_TEXT ");
  EXPECT_EQ(stored_text("alice"), "");
  notify("USER alice DISPLAYNAME Queen A");
  EXPECT_STREQ(purple_buddy_get_alias(buddy("alice")), "Queen A");
  notify("USER nobody MOOD_TEXT hello");
  EXPECT_EQ(buddy("nobody"), nullptr);
}

// Every change of the mood reaches the UI, and the mood is also the message
// of the buddy's status (hosts such as bitlbee show only that), also across
// a status change.
TEST_F(ContactEventsTest, MoodChangesAreRedrawnAndCarriedAsTheStatusMessage) {
  auto message = [this] {
    PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy("alice")));
    const char *text = purple_status_get_attr_string(status, "message");
    return std::string(text != nullptr ? text : "(none)");
  };
  auto redrawn = [this] { return e2e::contains(host().texts("blist"), "update alice"); };
  struct Case {
    const char *notification;
    const char *message;
    bool redrawn;
  };
  const Case cases[] = {
      {"USER alice MOOD_TEXT Shipped it!", "Shipped it!", true},
      {"USER alice MOOD_TEXT Shipped it!", "Shipped it!", false},  // nothing new to draw
      {"USER alice MOOD_TEXT a & <b>", "a & <b>", true},  // plain text, as bitlbee shows it
      {"USER alice MOOD_TEXT ", "(none)", true},
      {"USER alice MOOD_TEXT Release day", "Release day", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notification);
    host().clear_events();
    notify(c.notification);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(redrawn(), c.redrawn);
  }
  sim().console("presence alice AWAY");
  ASSERT_TRUE(host().run_until([&] {
    return purple_presence_is_status_primitive_active(purple_buddy_get_presence(buddy("alice")),
                                                      PURPLE_STATUS_AWAY);
  }));
  EXPECT_EQ(message(), "Release day");
}

// A client may tell an emptied property without the space before the
// value: with or without it, the value is cleared.
class ClearedValuesTest : public ContactEventsTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "bare.ini",
                            "[profile]\nhandle=testuser\nCLEARED_VALUES=BARE\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\nMOOD_TEXT=Busy\nDISPLAYNAME=Ally\n");
  }
  std::string alias_of(const char *name) {
    const char *alias = purple_buddy_get_server_alias(buddy(name));
    return alias != nullptr ? alias : "(none)";
  }
};

TEST_F(ClearedValuesTest, ANotificationWithNothingAfterThePropertyClearsIt) {
  struct Case {
    const char *how;
    std::function<void()> clear;  // the client clears alice's mood and display name
  };
  const Case cases[] = {
      {"bare, as this client sends it", [&] {
         sim().console("mood alice");
         sim().console("displayname alice");
       }},
      {"with the space", [&] {
         sim().inject("USER alice MOOD_TEXT ");
         sim().inject("USER alice DISPLAYNAME ");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    notify("USER alice MOOD_TEXT Busy");
    notify("USER alice DISPLAYNAME Ally");
    ASSERT_EQ(stored_text("alice"), "Busy");
    ASSERT_EQ(alias_of("alice"), "Ally");
    c.clear();
    EXPECT_TRUE(host().run_until([&] { return stored_text("alice").empty(); })) << stored_text("alice");
    EXPECT_TRUE(host().run_until([&] { return alias_of("alice") == "(none)"; })) << alias_of("alice");
  }
  // The bare form is what this client sent.
  EXPECT_TRUE(e2e::logged(host(), "Received: USER alice MOOD_TEXT\n"));
}

TEST_F(ContactEventsTest, OnlineStatusRefreshesStatusThenIcon) {
  sim().console("presence alice AWAY");
  Commands seen;
  ASSERT_TRUE(host().run_until([&] {
    seen = sim().received_commands();
    return !seen.empty() && seen.back().rfind("GET USER alice AVATAR 1 ", 0) == 0;
  }));
  seen.back() = "GET USER alice AVATAR 1 <file>";
  EXPECT_EQ(seen, (Commands{"GET USER alice ONLINESTATUS", "GET USER alice MOOD_TEXT",
                            "GET USER alice AVATAR 1 <file>"}));
  EXPECT_STREQ(purple_status_get_id(purple_presence_get_active_status(
                   purple_buddy_get_presence(buddy("alice")))), "away");
}

TEST_F(ContactEventsTest, AddedContactsGoToTheirGroup) {
  notify("USER dave BUDDYSTATUS 3");
  notify("USER erin BUDDYSTATUS 3");
  notify("USER +4477 BUDDYSTATUS 3");
  // Alias and status come with Skype's answers.
  ASSERT_TRUE(host().run_until([&] {
    return buddy("dave") != nullptr && buddy("erin") != nullptr && buddy("+4477") != nullptr &&
           g_strcmp0(purple_buddy_get_alias(buddy("dave")), "Dave D") == 0 &&
           g_strcmp0(purple_status_get_id(purple_presence_get_active_status(
                         purple_buddy_get_presence(buddy("erin")))), "away") == 0;
  }));
  EXPECT_STREQ(group_of("dave"), "Crew");
  EXPECT_STREQ(group_of("erin"), "Skype");
  EXPECT_STREQ(group_of("+4477"), "SkypeOut");
  EXPECT_STREQ(purple_buddy_get_alias(buddy("dave")), "Dave D");
  EXPECT_STREQ(purple_status_get_id(purple_presence_get_active_status(
                   purple_buddy_get_presence(buddy("erin")))), "away");
}

void record_signed_off(PurpleBuddy *buddy, gpointer names) {
  static_cast<std::vector<std::string> *>(names)->push_back(purple_buddy_get_name(buddy));
}

// Removed after it is reported offline: a host that ignores removals
// (bitlbee) then shows it gone as well.
TEST_F(ContactEventsTest, DeletedContactGoesOfflineAndIsRemovedOtherBuddyStatusesChangeNothing) {
  std::vector<std::string> signed_off;
  purple_signal_connect(purple_blist_get_handle(), "buddy-signed-off", this,
                        PURPLE_CALLBACK(record_signed_off), &signed_off);
  notify("USER alice BUDDYSTATUS 2");
  EXPECT_NE(buddy("alice"), nullptr);
  notify("USER alice BUDDYSTATUS 1");
  EXPECT_EQ(buddy("alice"), nullptr);
  EXPECT_EQ(signed_off, std::vector<std::string>{"alice"});
  purple_signals_disconnect_by_handle(this);
  notify("USER erin BUDDYSTATUS 1");  // not a buddy: ignored
  EXPECT_EQ(buddy("erin"), nullptr);
}

TEST_F(ContactEventsTest, AuthorisationRequestIsAskedAndAnswered) {
  host().answer_requests(0);  // accept
  notify("USER mallory RECEIVEDAUTHREQUEST let me in");
  notify("USER trent RECEIVEDAUTHREQUEST already friends");  // authorised before: not asked
  EXPECT_TRUE(host().run_until([this] {
    return e2e::contains(sim().received_commands(), "SET USER mallory ISAUTHORIZED TRUE");
  }));
  const std::vector<std::string> requests = host().texts("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("mallory"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("let me in"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("Mal Lory"), std::string::npos) << requests[0];

  host().answer_requests(1);  // deny
  notify("USER oscar RECEIVEDAUTHREQUEST please");
  EXPECT_TRUE(host().run_until([this] {
    return e2e::contains(sim().received_commands(), "SET USER oscar ISAUTHORIZED FALSE");
  }));
  // No full name: no alias, rather than an empty one.
  EXPECT_EQ(host().texts("request").back(), "authorize|oscar|(none)|please");
}

int accept_request(PurpleAccount *, const char *, gpointer) { return 1; }

// Without an authorisation UI the request is still made: a plugin may answer
// libpurple's signal. With nobody to answer, nothing is sent.
TEST_F(ContactEventsTest, WithoutAnAuthorisationUiPluginsStillAnswer) {
  purple_accounts_set_ui_ops(nullptr);
  notify("USER oscar RECEIVEDAUTHREQUEST unanswered");
  e2e::settle(host());  // oscar's request is made, with nobody to answer it
  purple_signal_connect(purple_accounts_get_handle(), "account-authorization-requested", this,
                        PURPLE_CALLBACK(accept_request), nullptr);
  notify("USER mallory RECEIVEDAUTHREQUEST let me in");
  // The request is made when Skype has told about the contact.
  const Commands seen = e2e::commands_after(host(), sim(), "SET USER mallory ISAUTHORIZED TRUE");
  purple_signals_disconnect_by_handle(this);
  EXPECT_TRUE(e2e::contains(seen, "SET USER mallory ISAUTHORIZED TRUE"));
  for (const std::string &command : seen) EXPECT_EQ(command.find("SET USER oscar"), std::string::npos);
}

}  // namespace
