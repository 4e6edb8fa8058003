// The buddy information window, the user search with its add button, the
// credit balance and the two menus.
#include "e2e_support.h"

#include <algorithm>
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_helpers.h"
#include "protocol/info.h"
#include "protocol/libskype.h"
#include "protocol/menus.h"

#include <blist.h>

namespace {

using Texts = std::vector<std::string>;

class InfoMenusTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(
        services(), "p.ini",
        "[profile]\nhandle=testuser\nPSTN_BALANCE=1234\nPSTN_BALANCE_CURRENCY=EUR\n"
        "[user:alice]\nONLINESTATUS=ONLINE\nFULLNAME=<b>x</b> & y\nBIRTHDAY=19800521\n"
        "SEX=FEMALE\nLANGUAGE=English\nCOUNTRY=France\nCITY=Paris\nIS_VIDEO_CAPABLE=TRUE\n"
        "ISAUTHORIZED=TRUE\nISBLOCKED=FALSE\nLASTONLINETIMESTAMP=0\nTIMEZONE=122400\n"
        "NROF_AUTHED_BUDDIES=42\nABOUT=Line one\\nLine <two>\n"
        "[user:alan]\nBUDDYSTATUS=1\nFULLNAME=Alan Turing\n"
        "[user:bob]\nONLINESTATUS=OFFLINE\nBIRTHDAY=0\n");
  }
  int friends() const override { return 2; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    host().clear_events();
  }

  PurpleConnection *gc() { return purple_account_get_connection(acct_); }
  PurplePluginAction action() {
    PurplePluginAction a{};
    a.context = gc();
    return a;
  }
  Texts labels(GList *items, bool menu) {
    Texts out;
    for (GList *item = items; item != nullptr; item = item->next) {
      if (menu) {
        auto *entry = static_cast<PurpleMenuAction *>(item->data);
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

TEST_F(InfoMenusTest, InformationWindowShowsEveryValueAsText) {
  skype_get_info(gc(), "alice");
  ASSERT_EQ(host().texts("notify").size(), 1u) << host().dump_events();
  const std::string shown = host().texts("notify")[0];
  GCharPtr last_online(timestamp_to_datetime(0));
  struct tm may21 {};
  may21.tm_year = 80;
  may21.tm_mon = 4;
  may21.tm_mday = 21;
  const std::string pairs[] = {
      "<b>Skype Name</b>: alice",
      "<b>Full Name</b>: &lt;b&gt;x&lt;/b&gt; &amp; y",
      std::string("<b>Birthday</b>: ") + purple_date_format_short(&may21),
      "<b>Gender</b>: FEMALE",
      "<b>Preferred Language</b>: English",
      "<b>Country</b>: France",
      "<b>Is Video Capable</b>: TRUE",
      "<b>Authorization Granted</b>: TRUE",
      "<b>Blocked</b>: FALSE",
      std::string("<b>Last online</b>: ") + last_online.get(),
      "<b>Timezone</b>: UMT +10.0",
      "<b>Number of buddies</b>: 42",
  };
  std::size_t at = 0;
  for (const std::string &pair : pairs) {
    const std::size_t found = shown.find(pair, at);
    EXPECT_NE(found, std::string::npos) << pair << "\nin: " << shown;
    if (found != std::string::npos) at = found;
  }
  // The about text last, under no label, after a section break.
  EXPECT_TRUE(e2e::ends_with(shown, "42<HR><b></b>: Line one\nLine &lt;two&gt;|")) << shown;
  EXPECT_EQ(shown.rfind("userinfo|alice|", 0), 0u) << shown;
  EXPECT_EQ(shown.find("<b>x"), std::string::npos) << shown;

  // No birthday and no answers: empty values, nothing made up.
  host().clear_events();
  sim().error_for("GET USER bob TIMEZONE");
  skype_get_info(gc(), "bob");
  ASSERT_EQ(host().texts("notify").size(), 1u);
  EXPECT_NE(host().texts("notify")[0].find("<b>Birthday</b>: \n"), std::string::npos)
      << host().texts("notify")[0];
  EXPECT_NE(host().texts("notify")[0].find("<b>Timezone</b>: UMT +-24.0"), std::string::npos);
}

TEST_F(InfoMenusTest, SearchListsUsersAndAddsOne) {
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
                                               "Alan Turing|alan|, "}));
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "SEARCH USERS al"));
  EXPECT_EQ(host().texts("search_columns"), Texts{"Full Name|Skype Name|Country/Region"});

  // The window's add button asks to add the row's user, with no group or
  // alias of the plugin's choosing.
  EXPECT_FALSE(host().press_search_button(PURPLE_NOTIFY_BUTTON_IM, 1));
  ASSERT_TRUE(host().press_search_button(PURPLE_NOTIFY_BUTTON_ADD, 1));
  EXPECT_EQ(host().texts("blist"), Texts{"request_add_buddy alan|(none)|(none)"});

  // No names, or no answer at all: the window opens without rows.
  for (const char *term : {"nobody-like-this", "error"}) {
    host().clear_events();
    sim().error_for("SEARCH USERS error");
    skype_search_users(gc(), term);
    EXPECT_EQ(host().texts("notify"), Texts{"searchresults|||"}) << term;
    EXPECT_TRUE(host().texts("search_row").empty()) << term;
  }
}

TEST_F(InfoMenusTest, BalanceTexts) {
  struct Case {
    const char *balance;  // nullptr: the client refuses the query
    const char *shown;
  };
  const Case cases[] = {
      {"1234", "info|Skype Balance|Your current Skype credit balance is:|EUR 12.34"},
      {"5", "info|Skype Balance|Your current Skype credit balance is:|EUR 0.05"},
      {"0", "info|Skype Balance|Your current Skype credit balance is:|EUR 0.00"},
      {nullptr, "error|Skype Balance|Skype did not tell the credit balance.|"},
  };
  for (const Case &c : cases) {
    host().clear_events();
    if (c.balance != nullptr)
      GCharPtr(skype_send_message("SET PROFILE PSTN_BALANCE %s", c.balance));
    else
      sim().error_for("GET PROFILE PSTN_BALANCE");
    skype_display_skype_credit(nullptr);
    EXPECT_EQ(host().texts("notify"), Texts{c.shown});
  }
}

TEST_F(InfoMenusTest, AccountMenuAndItsCommands) {
  const Texts without_plugin_check = {"Hide Skype", "Check for Skype updates...",
                                      "Search for buddies...", "Check Skype balance...",
                                      "Call...", "Open Skype Options..."};
  EXPECT_EQ(labels(skype_actions(this_plugin, gc()), false), without_plugin_check);
  // With a file behind the plugin, the plugin check comes third.
  this_plugin->path = g_strdup(host::write_file(services(), "libskype.so", "x").c_str());
  Texts with = without_plugin_check;
  with.insert(with.begin() + 2, "Check for plugin updates...");
  EXPECT_EQ(labels(skype_actions(this_plugin, gc()), false), with);
  g_free(this_plugin->path);
  this_plugin->path = nullptr;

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

TEST_F(InfoMenusTest, BuddyMenuOnlyForBuddies) {
  PurpleBlistNode *alice = PURPLE_BLIST_NODE(purple_find_buddy(acct_, "alice"));
  EXPECT_EQ(labels(skype_node_menu(alice), true),
            (Texts{"_Send File", "Call...", "Initiate _Chat"}));
  EXPECT_EQ(skype_node_menu(PURPLE_BLIST_NODE(purple_find_group("Skype"))), nullptr);
  EXPECT_EQ(skype_node_menu(alice->parent), nullptr);  // the contact

  GList *menu = skype_node_menu(alice);
  auto *call = static_cast<PurpleMenuAction *>(menu->next->data);
  auto *chat = static_cast<PurpleMenuAction *>(menu->next->next->data);
  reinterpret_cast<void (*)(PurpleBlistNode *, gpointer)>(call->callback)(alice, nullptr);
  reinterpret_cast<void (*)(PurpleBlistNode *, gpointer)>(chat->callback)(alice, nullptr);
  labels(menu, true);
  const Texts seen = e2e::commands_after(host(), sim(), "CALL alice");
  EXPECT_TRUE(e2e::contains(seen, "CALL alice"));
  EXPECT_TRUE(e2e::contains(seen, "CHAT CREATE"));
  // The new chat's conversation, named as the client named the chat.
  const Texts conversations = host().texts("conversation");
  EXPECT_TRUE(std::any_of(conversations.begin(), conversations.end(), [](const std::string &c) {
    return c.rfind("create|chat|#testuser/$", 0) == 0;
  })) << host().dump_events();
}

}  // namespace
