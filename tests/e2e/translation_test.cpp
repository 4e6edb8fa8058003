// The built plugin speaks the user's language: with LANGUAGE=de its account
// settings and its connection errors come from the compiled German catalogue
// that the build puts beside it.
#include "tests/e2e/e2e_support.h"

#include <accountopt.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class German : public host::PluginTest {
 protected:
  bool start_simulator_at_setup() const override { return false; }

  void SetUp() override {
    // As a German user's session would be set up, before the plugin loads.
    // Any locale but "C" lets gettext follow LANGUAGE.
    setenv("LANGUAGE", "de", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    host::PluginTest::SetUp();
  }
};

TEST_F(German, AccountSettingsAreLabelledInGerman) {
  const std::vector<std::string> expected = {
      "SkypeOut-Kontakte als „Online“ anzeigen",
      "Skype online/offline schalten, wenn ich online/offline gehe",
      "Automatisch nach Aktualisierungen suchen",
      "Skype starten, falls es nicht läuft",
  };
  std::vector<std::string> labels;
  for (GList *item = PURPLE_PLUGIN_PROTOCOL_INFO(host().plugin())->protocol_options; item;
       item = item->next)
    labels.push_back(purple_account_option_get_text(static_cast<PurpleAccountOption *>(item->data)));
  EXPECT_EQ(labels, expected);
}

TEST_F(German, ConnectionErrorIsInGerman) {
  PurpleAccount *account = host().new_account("testuser");
  purple_account_set_bool(account, "skype_autostart", FALSE);
  host().connect(account);
  const std::string german = "\nKeine Verbindung zum Skype-Prozess möglich\nLäuft Skype nicht?";
  EXPECT_TRUE(host().run_until([&] { return !e2e::connection_error(host(), german).empty(); }))
      << host().dump_events();
}

}  // namespace
