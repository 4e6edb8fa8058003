// The built plugin speaks the user's language: with LANGUAGE=de or fr its
// account settings and its connection errors come from the compiled
// catalogue that the build puts beside it. The install tests run the same
// checks against installed copies (SKYPE_TEST_PLUGIN_DIR) and say which
// locale folder the copy must have found (SKYPE_TEST_EXPECT_LOCALEDIR).
#include "tests/e2e/e2e_support.h"

#include <accountopt.h>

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
    "\nKeine Verbindung zum Skype-Prozess möglich\nLäuft Skype nicht?",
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
    "\nImpossible de se connecter au processus Skype\nSkype est-il lancé\u00a0?",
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

INSTANTIATE_TEST_SUITE_P(Languages, Translated, ::testing::Values(kGerman, kFrench),
                         [](const ::testing::TestParamInfo<Language> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
