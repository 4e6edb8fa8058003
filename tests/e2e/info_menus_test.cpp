// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy information window, the user search with its add button, the
// credit balance and the two menus.
#include "e2e_support.h"
#include "host/ask.h"

#include <algorithm>
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "plugin/libskype.h"
#include "contacts/info.h"
#include "account/menus.h"
#include "account/updates.h"
#include "calls/call_events.h"
#include "transfers/transfer_events.h"

#include <blist.h>

namespace {

using Texts = std::vector<std::string>;

// Logs a test account in against a simulated client whose profile describes users with full,
// sparse and awkward data. Tests start a plugin action, run the main loop until the recorded host
// events hold the result, and compare those events as text. Because events pile up, a test that
// asks twice must clear them in between.
class InfoMenusTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    // alice, bob, carol and dev have no BUDDYSTATUS line and are the four that friends() counts;
    // alan and nell carry BUDDYSTATUS=1 and are left out, so a new section may need the count
    // changed. A doubled backslash puts the two characters \n into the file, which keeps a value
    // with a line feed on one line of it.
    return host::write_file(
        services(), "p.ini",
        "[profile]\nhandle=testuser\nPSTN_BALANCE=1234\nPSTN_BALANCE_CURRENCY=EUR\n"
        "[user:alice]\nONLINESTATUS=ONLINE\nFULLNAME=<b>x</b> & y\nBIRTHDAY=19800521\n"
        "SEX=FEMALE\nLANGUAGE=en English\nCOUNTRY=fr France\nCITY=Paris\n"
        "PROVINCE=Ile-de-France\nIS_VIDEO_CAPABLE=TRUE\nISAUTHORIZED=TRUE\nISBLOCKED=FALSE\n"
        "LASTONLINETIMESTAMP=1700000000\nTIMEZONE=90000\nNROF_AUTHED_BUDDIES=42\n"
        "ABOUT=Loves <gardening>\\n& cake\nMOOD_TEXT=Sunny\nHOMEPAGE=http://alice.example\n"
        "PHONE_HOME=+33 1 23\nPHONE_OFFICE=+33 1 45\nPHONE_MOBILE=+33 6 78\n"
        "[user:alan]\nBUDDYSTATUS=1\nFULLNAME=Alan Turing\n"
        "[user:bob]\nONLINESTATUS=OFFLINE\nBIRTHDAY=0\nSEX=UNKNOWN\nLASTONLINETIMESTAMP=0\n"
        "TIMEZONE=0\nNROF_AUTHED_BUDDIES=0\n"
        "[user:carol]\nONLINESTATUS=OFFLINE\nCOUNTRY=us\nTIMEZONE=68400\nISBLOCKED=TRUE\n"
        "[user:dev]\nONLINESTATUS=OFFLINE\nCITY=Pune\nTIMEZONE=106200\n"
        "[user:nell]\nBUDDYSTATUS=1\nFULLNAME=Nell\\nNorth\nMOOD_TEXT=up\\r\\ndown\n"
        "COUNTRY=gb United\\nKingdom\nCITY=New\\nYork\nABOUT=first\\nsecond\n");
  }
  int friends() const override { return 4; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be looked for here before going on.
    if (HasFatalFailure()) return;
    // Drops what the login recorded, so that waits for a first "notify" or "request" see only what
    // the test itself caused.
    host().clear_events();
  }

  PurpleConnection *gc() { return purple_account_get_connection(acct_); }
  // Stands in for the action libpurple hands to a menu callback: zeroed, with the connection as
  // its context. It is returned by value, so callers keep it in a local variable and pass that
  // address.
  PurplePluginAction action() {
    PurplePluginAction a{};
    a.context = gc();
    return a;
  }
  // Takes over the list: entries and links are freed here and the caller must not use them
  // afterwards. The list is untyped, so `menu` has to match its source: true for skype_node_menu,
  // false for skype_actions. A wrong flag would read and free the entries as the wrong type.
  Texts labels(GList *items, bool menu) {
    Texts out;
    for (GList *item = items; item != nullptr; item = item->next) {
      if (menu) {
        auto *entry = static_cast<PurpleMenuAction *>(item->data);
        // The label is copied into the string before its entry is freed.
        out.push_back(entry->label);
        purple_menu_action_free(entry);
      } else {
        auto *entry = static_cast<PurplePluginAction *>(item->data);
        out.push_back(entry->label);
        purple_plugin_action_free(entry);
      }
    }
    g_list_free(items);
    return out;
  }
};

// The information window, once Skype has answered.
std::string info_text(host::Host &h) {
  // The result of the wait is not checked: after a timeout there are no notes and "(0 windows)"
  // comes back, which fails the caller's comparison and shows why. A second window gives "(2
  // windows)" in the same way.
  h.run_until([&] { return !h.texts("notify").empty(); });
  const Texts &notes = h.texts("notify");
  return notes.size() == 1 ? notes[0] : "(" + std::to_string(notes.size()) + " windows)";
}

// Covers the fields alice's section fills in, including markup in her name and about text, which
// must come out escaped.
TEST_F(InfoMenusTest, AFullProfileReadsAsWords) {
  skype_get_info(gc(), "alice");
  // The plugin's own formatter supplies the expected text, so the test does not depend on the
  // machine's time zone or locale; it checks the value shown, not the format.
  GCharPtr last_online(skype_format_timestamp(1700000000));
  struct tm may21 {};
  // struct tm counts years from 1900 and months from 0, so BIRTHDAY=19800521 becomes 80, 4 and 21.
  may21.tm_year = 80;
  may21.tm_mon = 4;
  may21.tm_mday = 21;
  EXPECT_EQ(info_text(host()),
            std::string("userinfo|alice|\n<b>Contact Info</b>\n\n"
                        "<b>Skype Name</b>: alice\n"
                        "<b>Full Name</b>: &lt;b&gt;x&lt;/b&gt; &amp; y\n"
                        "<b>Mood</b>: Sunny\n"
                        "<b>Homepage</b>: http://alice.example\n"
                        "<b>Home Phone</b>: +33 1 23\n"
                        "<b>Office Phone</b>: +33 1 45\n"
                        "<b>Mobile Phone</b>: +33 6 78<HR>\n"
                        "<b>Personal Information</b>\n\n"
                        "<b>Birthday</b>: ") +
                purple_date_format_short(&may21) +
                "\n<b>Gender</b>: Female\n"
                "<b>Preferred Language</b>: English\n"
                "<b>Country</b>: France\n"
                "<b>State/Province</b>: Ile-de-France\n"
                "<b>City</b>: Paris\n"
                "<b>Is Video Capable</b>: Yes\n"
                "<b>Authorization Granted</b>: Yes\n"
                "<b>Blocked</b>: No\n"
                "<b>Last online</b>: " +
                last_online.get() +
                "\n<b>Timezone</b>: UTC+1\n"
                "<b>Number of buddies</b>: 42<HR>"
                "<b>About</b>: Loves &lt;gardening&gt;\n&amp; cake|");
}

// What Skype does not know is left out, sections with nothing in them too;
// zones west of UTC have a minus sign.
TEST_F(InfoMenusTest, SparseAndWestOfUtcProfilesShowOnlyWhatIsKnown) {
  struct Case {
    const char *who, *shown;
  };
  // TIMEZONE is seconds with a day (86400) added. carol's 68400 is 18000 below that, five hours
  // west; dev's 106200 is 19800 above it, 5:30 east. bob's 0 means unknown, not 24 hours west, and
  // his zero birthday, zero last-online time and UNKNOWN sex are left out as well. carol's country
  // is a bare code with no name after it, so the code itself is shown.
  const Case cases[] = {
      {"bob", "userinfo|bob|\n<b>Contact Info</b>\n\n<b>Skype Name</b>: bob|"},
      {"carol",
       "userinfo|carol|\n<b>Contact Info</b>\n\n<b>Skype Name</b>: carol<HR>\n"
       "<b>Personal Information</b>\n\n<b>Country</b>: us\n<b>Blocked</b>: Yes\n"
       "<b>Timezone</b>: UTC\u2212" "5|"},
      {"dev",
       "userinfo|dev|\n<b>Contact Info</b>\n\n<b>Skype Name</b>: dev<HR>\n"
       "<b>Personal Information</b>\n\n<b>City</b>: Pune\n<b>Timezone</b>: UTC+5:30|"},
  };
  for (const Case &c : cases) {
    // Without this, info_text would find the previous user's window at once and then count two.
    host().clear_events();
    skype_get_info(gc(), c.who);
    EXPECT_EQ(info_text(host()), c.shown);
  }
  // No answers at all: nothing made up, and the window says why.
  host().clear_events();
  // The pattern covers the queries for dev's separate properties, so none of them is answered; a
  // single window with the reason is expected, not one per failed query.
  sim().error_for("GET USER dev *");
  skype_get_info(gc(), "dev");
  EXPECT_EQ(info_text(host()),
            "userinfo|dev|<b>No information</b>: Skype said: simulated error (error 9901)|");
}

// Line feeds in what Skype tells do not break a field that stands on one
// line, in the window as in the search results; the about text keeps them.
TEST_F(InfoMenusTest, LineFeedsDoNotBreakOneLineFields) {
  skype_get_info(gc(), "nell");
  // nell's mood has a carriage return and a line feed between its words, and the pair becomes one
  // space, not two.
  EXPECT_EQ(info_text(host()),
            "userinfo|nell|\n<b>Contact Info</b>\n\n<b>Skype Name</b>: nell\n"
            "<b>Full Name</b>: Nell North\n<b>Mood</b>: up down<HR>\n"
            "<b>Personal Information</b>\n\n<b>Country</b>: United Kingdom\n"
            "<b>City</b>: New York<HR><b>About</b>: first\nsecond|");
  host().clear_events();
  skype_search_users(gc(), "nell");
  ASSERT_TRUE(host().run_until([&] { return !host().texts("search_row").empty(); }))
      << host().dump_events();
  // A row is full name, Skype name, then city before country; the line feeds inside both places
  // have become spaces and the country code "gb" is gone.
  EXPECT_EQ(host().texts("search_row"), Texts{"Nell North|nell|New York, United Kingdom"});
}

// A language or country shows as its name: only a leading two-letter
// code of lower-case letters is dropped, never a word of the name.
class PlaceNamesTest : public InfoMenusTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "places.ini",
                            "[profile]\nhandle=testuser\n"
                            "[user:sri]\nCOUNTRY=Sri Lanka\nLANGUAGE=Old Norse\n"
                            "[user:kiwi]\nCOUNTRY=nz New Zealand\nLANGUAGE=mi Maori\n"
                            "[user:kiwi2]\nCOUNTRY=New Zealand\nLANGUAGE=Sign Language\n"
                            "[user:brit]\nCOUNTRY=GB United Kingdom\nLANGUAGE=eng English\n");
  }
  // None of the four sections has a BUDDYSTATUS line, so all of them count as friends.
  int friends() const override { return 4; }
};

TEST_F(PlaceNamesTest, OnlyALowerCaseTwoLetterCodeIsDropped) {
  struct Case {
    const char *who, *language, *country;
  };
  // "Sri" and "Old" are three-letter words, "eng" is lower case but too long, and "GB" has the
  // right length but is upper case, so these stay. Only "nz" and "mi" meet both conditions.
  const Case cases[] = {
      {"sri", "Old Norse", "Sri Lanka"},
      {"kiwi", "Maori", "New Zealand"},
      {"kiwi2", "Sign Language", "New Zealand"},
      {"brit", "eng English", "GB United Kingdom"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    host().clear_events();
    skype_get_info(gc(), c.who);
    const std::string shown = info_text(host());
    // The label in front and the line feed behind pin the whole value: a code left standing or a
    // word cut off would not match. The country is matched without its end, so text after it goes
    // unnoticed.
    EXPECT_NE(shown.find(std::string("<b>Preferred Language</b>: ") + c.language + "\n"),
              std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("<b>Country</b>: ") + c.country), std::string::npos) << shown;
  }
}

TEST_F(InfoMenusTest, SearchListsUsersAndAddsOne) {
  // The answer is laid down before the dialog opens. "al" occurs in the names of alice and alan,
  // hence the two rows awaited below.
  host().answer_input_requests("al");
  PurplePluginAction a = action();
  skype_show_search_users(&a);
  ASSERT_TRUE(host().run_until([&] { return host().texts("search_row").size() == 2; }))
      << host().dump_events();
  EXPECT_EQ(host().texts("request"),
            Texts{"input|Search for Skype Users|Search for Skype Users|Type the Skype Name, full "
                  "name or e-mail address of the buddy you are searching for."});
  EXPECT_EQ(host().texts("input_buttons"), Texts{"_Search|_Cancel"});
  // Unanswered country and city leave the separator alone.
  EXPECT_EQ(host().texts("search_row"), (Texts{"<b>x</b> & y|alice|Paris, France",
                                               "Alan Turing|alan|"}));
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "SEARCH USERS al"));
  EXPECT_EQ(host().texts("search_columns"), Texts{"Full Name|Skype Name|Country/Region"});

  // The window's add button asks to add the row's user, with no group or
  // alias of the plugin's choosing.
  EXPECT_FALSE(host().press_search_button(PURPLE_NOTIFY_BUTTON_IM, 1));
  // Rows count from 0, so 1 is alan, who is not yet a buddy.
  ASSERT_TRUE(host().press_search_button(PURPLE_NOTIFY_BUTTON_ADD, 1));
  EXPECT_EQ(host().texts("blist"), Texts{"request_add_buddy alan|(none)|(none)"});

  // No names, or a refused search: the window opens without rows; after a
  // refusal it says why.
  struct Case {
    const char *term, *shown;
  };
  // The fields are title, primary and secondary text; a search that merely finds nobody leaves all
  // three empty.
  const Case cases[] = {
      {"nobody-like-this", "searchresults|||"},
      {"error", "searchresults||Skype did not search for users|Skype said: simulated error (error 9901)"},
  };
  for (const Case &c : cases) {
    host().clear_events();
    // The rule names the term "error", so the first case still gets a real, empty answer.
    sim().error_for("SEARCH USERS error");
    skype_search_users(gc(), c.term);
    EXPECT_TRUE(host().run_until([&] { return !host().texts("notify").empty(); })) << c.term;
    EXPECT_EQ(host().texts("notify"), Texts{c.shown}) << c.term;
    EXPECT_TRUE(host().texts("search_row").empty()) << c.term;
  }
}

TEST_F(InfoMenusTest, BalanceTexts) {
  struct Case {
    const char *balance;  // nullptr: the client refuses the query
    const char *shown;
  };
  // The balance is in hundredths of the currency: 1234 reads 12.34, and 5 needs a padding zero to
  // read 0.05 and not 0.5. EUR comes from the fixture's profile.
  const Case cases[] = {
      {"1234", "info|Skype Balance|Your current Skype credit balance is:|EUR 12.34"},
      {"5", "info|Skype Balance|Your current Skype credit balance is:|EUR 0.05"},
      {"0", "info|Skype Balance|Your current Skype credit balance is:|EUR 0.00"},
      {nullptr, "error|Skype Balance|Skype did not tell the credit balance.|"},
  };
  for (const Case &c : cases) {
    host().clear_events();
    // Waits for the client's reply, so the new balance is in place before the plugin asks for it.
    // Nothing in this loop takes the error rule back, so keep the refused case last.
    if (c.balance != nullptr)
      EXPECT_TRUE(host::ask(host(), std::string("SET PROFILE PSTN_BALANCE ") + c.balance).ok());
    else
      sim().error_for("GET PROFILE PSTN_BALANCE");
    PurplePluginAction a = action();
    skype_display_skype_credit(&a);
    EXPECT_TRUE(host().run_until([&] { return !host().texts("notify").empty(); }));
    EXPECT_EQ(host().texts("notify"), Texts{c.shown});
  }
}

TEST_F(InfoMenusTest, AccountMenuAndItsCommands) {
  const Texts without_plugin_check = {"Hide Skype", "Show Skype", "Check for Skype updates...",
                                      "Search for buddies...", "Check Skype balance...",
                                      "Call...", "Open Skype Options..."};
  skype_set_plugin_update_server("updates.example.test");
  // A server alone does not bring up the plugin check; the plugin gets a file path only below.
  EXPECT_EQ(labels(skype_actions(this_plugin, gc()), false), without_plugin_check);
  // With a file behind the plugin and a server to ask, the plugin check
  // comes fourth; a build without a server (the default) does not offer it.
  this_plugin->path = g_strdup(host::write_file(services(), "libskype.so", "x").c_str());
  Texts with = without_plugin_check;
  // Index 3 puts the entry right after "Check for Skype updates...".
  with.insert(with.begin() + 3, "Check for plugin updates...");
  EXPECT_EQ(labels(skype_actions(this_plugin, gc()), false), with);
  skype_set_plugin_update_server("");
  EXPECT_EQ(labels(skype_actions(this_plugin, gc()), false), without_plugin_check);
  skype_set_plugin_update_server(nullptr);
  // The path was allocated by this test. The plugin outlives this block, so the pointer is cleared
  // too and cannot be read after the free.
  g_free(this_plugin->path);
  this_plugin->path = nullptr;

  // "Hide Skype" and its way back.
  GList *actions = skype_actions(this_plugin, gc());
  // Entries 0 and 1 are "Hide Skype" and "Show Skype", run in that order through the callbacks the
  // menu really holds.
  for (int entry : {0, 1}) {
    auto *item = static_cast<PurplePluginAction *>(g_list_nth_data(actions, entry));
    PurplePluginAction a = action();
    item->callback(&a);
  }
  // Called only to free the list, which must wait until the callbacks have been used.
  labels(actions, false);
  // FOCUS is the last command the two entries send, so waiting for it brings in the earlier ones.
  EXPECT_TRUE(host::contains_in_order(e2e::commands_after(host(), sim(), "FOCUS"),
                                      {"SET SILENT_MODE ON", "MINIMIZE", "FOCUS"}));

  host().answer_input_requests("+44 20 7946 0000");
  PurplePluginAction a = action();
  skype_call_number_request(&a);
  skype_open_skype_options(&a);
  const Texts seen = e2e::commands_after(host(), sim(), "CALL +44 20 7946 0000");
  EXPECT_TRUE(e2e::contains(seen, "CALL +44 20 7946 0000"));
  EXPECT_TRUE(e2e::contains(seen, "OPEN OPTIONS"));
  EXPECT_EQ(host().texts("request"),
            Texts{"input|Call...|Enter the phone number or Skype buddy name to call|"});
  EXPECT_EQ(host().texts("input_buttons"), Texts{"Call...|_Cancel"});
}

// A call Skype places says nothing here (Skype shows it); one it refuses
// shows Skype's reason.
TEST_F(InfoMenusTest, ACallSkypeRefusesShowsItsReason) {
  // The first two cases are the same number, refused with spaces and placed without them; the
  // third calls a Skype name.
  struct Case {
    const char *typed;
    const char *shown;  // "" for nothing
  };
  for (const Case &c :
       {Case{"+1 555 0100",
             "error|Call...|Could not call +1 555 0100|Skype said: Invalid number of targets "
             "(error 34)"},
        Case{"+15550100", ""}, Case{"alice", ""}}) {
    SCOPED_TRACE(c.typed);
    host().clear_events();
    host().answer_input_requests(c.typed);
    PurplePluginAction a = action();
    skype_call_number_request(&a);
    e2e::commands_after(host(), sim(), std::string("CALL ") + c.typed);
    // An empty expectation proves something only once a refusal has had time to arrive and open
    // its window.
    e2e::settle(host());
    // Nothing shown must be an empty list; Texts{""} would be a list with one empty text.
    EXPECT_EQ(host().texts("notify"), *c.shown != '\0' ? Texts{c.shown} : Texts{});
  }
}

TEST_F(InfoMenusTest, BuddyMenuOnlyForBuddies) {
  PurpleBlistNode *alice = PURPLE_BLIST_NODE(purple_find_buddy(acct_, "alice"));
  EXPECT_EQ(labels(skype_node_menu(alice), true),
            (Texts{"_Send File", "Call...", "Initiate _Chat"}));
  EXPECT_EQ(skype_node_menu(PURPLE_BLIST_NODE(purple_find_group("Skype"))), nullptr);
  EXPECT_EQ(skype_node_menu(alice->parent), nullptr);  // the contact

  // A fresh list is needed, since labels() freed the first. The positions used below follow the
  // label order checked above: 1 is "Call...", 2 is "Initiate _Chat".
  GList *menu = skype_node_menu(alice);
  auto *call = static_cast<PurpleMenuAction *>(menu->next->data);
  auto *chat = static_cast<PurpleMenuAction *>(menu->next->next->data);
  // libpurple stores menu callbacks under a generic function type, so each must be cast back to
  // its real signature, node and data, before the call.
  reinterpret_cast<void (*)(PurpleBlistNode *, gpointer)>(call->callback)(alice, nullptr);
  reinterpret_cast<void (*)(PurpleBlistNode *, gpointer)>(chat->callback)(alice, nullptr);
  labels(menu, true);
  e2e::commands_after(host(), sim(), "CALL alice");
  const Texts seen = e2e::commands_after(host(), sim(), "CHAT CREATE");
  EXPECT_TRUE(e2e::contains(seen, "CALL alice"));
  EXPECT_TRUE(e2e::contains(seen, "CHAT CREATE"));
  // The new chat's conversation, named as the client named the chat, once
  // the client's answer has reached the main loop.
  const auto chat_opened = [&] {
    const Texts conversations = host().texts("conversation");
    // Only the fixed start of the chat's name is compared, as the client chooses what follows the
    // "$".
    return std::any_of(conversations.begin(), conversations.end(), [](const std::string &c) {
      return c.rfind("create|chat|#testuser/$", 0) == 0;
    });
  };
  EXPECT_TRUE(host().run_until(chat_opened, 5000)) << host().dump_events();
}

}  // namespace
