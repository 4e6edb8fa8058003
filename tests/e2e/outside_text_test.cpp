// SPDX-License-Identifier: GPL-2.0-or-later
// Text from the client that libpurple must not see as it came: bytes that
// are no UTF-8, control characters, empty names. Whatever a client sends,
// libpurple gets valid UTF-8, and names it can store and find again.
#include "channel/glib_ptr.h"
#include "channel/identity.h"
#include "channel/skype_messaging.h"
#include "e2e_support.h"
#include "host/ask.h"
#include "plugin/dispatcher.h"

#include <blist.h>

namespace {

class OutsideText : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\nFULLNAME=Test User\n"
                            "[user:alice]\nONLINESTATUS=ONLINE\n"
                            "[user:dave]\nBUDDYSTATUS=2\nONLINESTATUS=ONLINE\n"
                            "[user:erin]\nBUDDYSTATUS=2\nONLINESTATUS=ONLINE\n"
                            "[user:frank]\nBUDDYSTATUS=2\nONLINESTATUS=ONLINE\n"
                            "[user:mallory]\nBUDDYSTATUS=1\nISAUTHORIZED=FALSE\n"
                            // A contact, and a caller, no Skype user can be.
                            "[user:evil<b>]\nONLINESTATUS=ONLINE\n"
                            "[group:1]\nDISPLAYNAME=Crew\nTYPE=CUSTOM_GROUP\nUSERS=dave, erin\n"
                            "[group:2]\nDISPLAYNAME=\nTYPE=CUSTOM_GROUP\nUSERS=frank\n");
  }
  // As the client lists them: alice and evil<b>, who makes no buddy.
  int friends() const override { return 2; }

  // A command whose answer the test does not need, once the client has it.
  void tell_client(const char *format, const char *text) {
    GCharPtr command(g_strdup_printf(format, text));
    host::ask(host(), command.get());
  }
  // Injects a notification and waits until the dispatcher has run for it.
  void notify(const std::string &text) {
    sim().inject(text);
    e2e::settle(host());
  }
  PurpleBuddy *buddy(const char *name) { return purple_find_buddy(acct_, name); }
  std::string status_text(const char *name) {
    const auto *text = static_cast<const char *>(purple_buddy_get_protocol_data(buddy(name)));
    return text != nullptr ? text : "(null)";
  }
  std::string group_of(const char *name) {
    return buddy(name) ? purple_group_get_name(purple_buddy_get_group(buddy(name))) : "(none)";
  }
};

bool valid(const std::string &text) { return g_utf8_validate(text.c_str(), -1, nullptr); }

// U+FFFD, what a byte that is no UTF-8 becomes.
constexpr const char *kReplaced = "\xef\xbf\xbd";

// The account alias goes into accounts.xml: one invalid byte there and the
// next start loads no account at all.
TEST_F(OutsideText, OwnFullNameBecomesAValidAliasWithoutControlCharacters) {
  tell_client("SET PROFILE FULLNAME %s", "Te\xffst\x1b User\xc3");
  skype_request(purple_account_get_connection(acct_), "GET PROFILE FULLNAME",
                [this](const SkypeReply &reply) { skype_take_account_alias(acct_, reply); });
  // The alias changes when the answer comes.
  EXPECT_TRUE(host().run_until([&] { return std::string(purple_account_get_alias(acct_)) != "Test User"; }));
  EXPECT_EQ(std::string(purple_account_get_alias(acct_)),
            std::string("Te") + kReplaced + "st User" + kReplaced);
}

TEST_F(OutsideText, MoodsNamesAndRequestsReachLibpurpleAsValidText) {
  sim().console("mood alice Gone\xff fishing\x07\ttoday");
  ASSERT_TRUE(host().run_until([&] { return status_text("alice").rfind("Gone", 0) == 0; }));
  EXPECT_EQ(status_text("alice"), std::string("Gone") + kReplaced + " fishingtoday");

  sim().console("displayname alice Qu\x01""een \xc3");
  ASSERT_TRUE(host().run_until(
      [&] { return std::string(purple_buddy_get_alias(buddy("alice"))) != "alice"; }));
  EXPECT_EQ(std::string(purple_buddy_get_alias(buddy("alice"))), std::string("Queen ") + kReplaced);

  host().answer_requests(-1);
  notify("USER mallory RECEIVEDAUTHREQUEST let\x1b[31m me\xfe in\nplease");
  ASSERT_TRUE(host().run_until([&] { return !host().texts("request").empty(); }));
  const std::string request = host().texts("request").front();
  EXPECT_TRUE(valid(request)) << request;
  EXPECT_NE(request.find(std::string("let[31m me") + kReplaced + " in\nplease"), std::string::npos)
      << request;
}

// Contacts, callers and those who type must be Skype names: anything else
// would be a buddy, a question or a notice of someone who does not exist
// (one that is no UTF-8 made a buddy that could never be found again).
TEST_F(OutsideText, NamesNoSkypeUserCanHaveAreDroppedInEveryRole) {
  host().answer_requests(-1);
  struct Case {
    std::string notification;  // or a console command, after "console "
    const char *logged;
  };
  const Case cases[] = {
      {"USER bad\xff BUDDYSTATUS 3", "Dropping a contact event: not a Skype name\n"},
      {"USER evil<b> BUDDYSTATUS 3", "Dropping a contact event: not a Skype name\n"},
      {"USER 9lives RECEIVEDAUTHREQUEST let me in", "Dropping a contact event: not a Skype name\n"},
      {"APPLICATION libpurple_typing DATAGRAM evil<b>:1 PURPLE_TYPING",
       "Dropping a typing notice: its sender is not a Skype name\n"},
      {"console ring evil<b>", "Dropping call 1: its caller is not a Skype name\n"},
  };
  for (const Case &c : cases) {
    if (c.notification.rfind("console ", 0) == 0) sim().console(c.notification.substr(8));
    else sim().inject(c.notification);
    EXPECT_TRUE(e2e::logged(host(), c.logged)) << c.notification;
  }
  e2e::settle(host());
  // The friend list named evil<b> too: alice is the one buddy.
  GSList *all = purple_find_buddies(acct_, nullptr);
  EXPECT_EQ(g_slist_length(all), 1u);
  g_slist_free(all);
  EXPECT_EQ(host().open_requests(), 0);
  EXPECT_TRUE(host().texts("request").empty());
}

// Criticals are fatal in the test host: an empty name reaching libpurple ends the test.
TEST_F(OutsideText, EmptyIdentifiersChangeNothing) {
  for (const char *text : {"USER  MOOD_TEXT x", "USER  BUDDYSTATUS 3", "USER  RECEIVEDAUTHREQUEST hi"})
    notify(text);
  GSList *all = purple_find_buddies(acct_, nullptr);
  EXPECT_EQ(g_slist_length(all), 1u);
  g_slist_free(all);
  EXPECT_EQ(host().open_requests(), 0);
}

// A group name that is no UTF-8 made libpurple create a group without a name,
// and adding that group crashed; an empty one raised criticals.
TEST_F(OutsideText, GroupNamesAreCleanedOrFallBackToTheDefaultGroup) {
  struct Case {
    const char *display_name;
    std::string group;
  };
  const Case cases[] = {
      {"\xff", kReplaced},
      {"Cr\x01""ew\x7f", "Crew"},
      {"\x02\x03", "Skype"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group);
    tell_client("SET GROUP 1 DISPLAYNAME %s", c.display_name);
    for (const char *name : {"dave", "erin"}) {
      notify(std::string("USER ") + name + " BUDDYSTATUS 3");
      ASSERT_TRUE(host().run_until([&] { return buddy(name) != nullptr; })) << name;
      EXPECT_EQ(group_of(name), c.group) << name;
    }
    // Both in the same group: the cleaned name finds the group it created.
    EXPECT_EQ(purple_buddy_get_group(buddy("dave")), purple_buddy_get_group(buddy("erin")));
    for (const char *name : {"dave", "erin"}) purple_blist_remove_buddy(buddy(name));
  }
  notify("USER frank BUDDYSTATUS 3");  // his group's name is empty
  ASSERT_TRUE(host().run_until([&] { return buddy("frank") != nullptr; }));
  EXPECT_EQ(group_of("frank"), "Skype");
}

}  // namespace
