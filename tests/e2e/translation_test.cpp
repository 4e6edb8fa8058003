// SPDX-License-Identifier: GPL-2.0-or-later
// The built plugin speaks the user's language: with LANGUAGE=de or fr its
// account settings and its connection errors come from the compiled
// catalogue that the build puts beside it. The install tests run the same
// checks against installed copies (SKYPE_TEST_PLUGIN_DIR) and say which
// locale folder the copy must have found (SKYPE_TEST_EXPECT_LOCALEDIR).
#include "tests/e2e/e2e_support.h"

#include <accountopt.h>
#include <plugin.h>

#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Language {
  const char *code;
  const char *name;
  std::vector<std::string> option_labels;
  std::string connection_error;  // with the auto-start off and no client running
  std::string summary;           // the plugin's summary in the host's plugin list
  std::vector<std::string> first_actions;  // "Hide Skype", "Show Skype"
  std::string update_warning;    // the Skype update check without a client
};
void PrintTo(const Language &language, std::ostream *out) { *out << language.name; }

const Language kGerman = {
    "de",
    "German",
    {
        "SkypeOut-Kontakte als „Online“ anzeigen",
        "Skype online/offline schalten, wenn ich online/offline gehe",
        "Automatisch nach Aktualisierungen suchen",
        "Skype starten, falls es nicht läuft",
    },
    "Keine Verbindung zum Skype-Prozess möglich\nLäuft Skype nicht?",
    "Ermöglicht die Nutzung der Skype-Nachrichtenfunktionen in Pidgin",
    {"Skype ausblenden", "Skype anzeigen"},
    "warning|Warnung|Die Suche nach Aktualisierungen ist fehlgeschlagen|Skype hat seine Version "
    "nicht genannt.",
};

const Language kFrench = {
    "fr",
    "French",
    {
        "Afficher les contacts SkypeOut comme «\u00a0En ligne\u00a0»",
        "Connecter et déconnecter Skype en même temps que moi",
        "Rechercher automatiquement les mises à jour",
        "Démarrer Skype s’il n’est pas lancé",
    },
    // French puts a no-break space before "?" and inside the quotes.
    "Impossible de se connecter au processus Skype\nSkype est-il lancé\u00a0?",
    "Permet d’utiliser la messagerie de Skype depuis Pidgin",
    {"Masquer Skype", "Afficher Skype"},
    "warning|Avertissement|Impossible de rechercher les mises à jour|",
};

class Translated : public host::PluginTest, public ::testing::WithParamInterface<Language> {
 protected:
  bool start_simulator_at_setup() const override { return false; }

  void SetUp() override {
    // As the user's session would be set up, before the plugin loads.
    // Any locale but "C" lets gettext follow LANGUAGE.
    setenv("LANGUAGE", GetParam().code, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    host::PluginTest::SetUp();
    if (const char *expected = std::getenv("SKYPE_TEST_EXPECT_LOCALEDIR")) {
      ASSERT_EQ(std::string(bindtextdomain("korvane", nullptr)), expected)
          << "the plugin at " << host::plugin_file() << " bound another locale folder";
    }
  }
};

TEST_P(Translated, AccountSettingsAreLabelled) {
  std::vector<std::string> labels;
  for (GList *item = PURPLE_PLUGIN_PROTOCOL_INFO(host().plugin())->protocol_options; item;
       item = item->next)
    labels.push_back(purple_account_option_get_text(static_cast<PurpleAccountOption *>(item->data)));
  EXPECT_EQ(labels, GetParam().option_labels);
}

TEST_P(Translated, ConnectionErrorIsTranslated) {
  PurpleAccount *account = host().new_account("testuser");
  purple_account_set_bool(account, "skype_autostart", FALSE);
  host().connect(account);
  const std::string &expected = GetParam().connection_error;
  EXPECT_TRUE(host().run_until([&] { return !e2e::connection_error(host(), expected).empty(); }))
      << host().dump_events();
}

// The texts that once stood in English whatever the language: the plugin's
// summary, the account menu, the update check's warning.
TEST_P(Translated, PluginTextsAndUpdateWarning) {
  PurplePlugin *plugin = host().plugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(std::string(plugin->info->summary), GetParam().summary);
  EXPECT_EQ(std::string(plugin->info->description), GetParam().summary);

  GList *actions = plugin->info->actions(plugin, nullptr);
  std::vector<std::string> labels;
  for (GList *item = actions; item != nullptr; item = item->next) {
    auto *action = static_cast<PurplePluginAction *>(item->data);
    if (labels.size() < 2) labels.push_back(action->label);
  }
  EXPECT_EQ(labels, GetParam().first_actions);
  // "Check for Skype updates..." with no client to ask: the warning.
  auto *check = static_cast<PurplePluginAction *>(g_list_nth_data(actions, 2));
  check->plugin = plugin;
  check->callback(check);
  EXPECT_TRUE(host().run_until([&] { return !host().texts("notify").empty(); }));
  ASSERT_FALSE(host().texts("notify").empty());
  const std::string &warning = host().texts("notify")[0];
  EXPECT_EQ(warning.substr(0, GetParam().update_warning.size()), GetParam().update_warning)
      << warning;
  for (GList *item = actions; item != nullptr; item = item->next)
    purple_plugin_action_free(static_cast<PurplePluginAction *>(item->data));
  g_list_free(actions);
}

INSTANTIATE_TEST_SUITE_P(Languages, Translated, ::testing::Values(kGerman, kFrench),
                         [](const ::testing::TestParamInfo<Language> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
