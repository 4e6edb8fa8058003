// SPDX-License-Identifier: GPL-2.0-or-later
// With the plugin installed on the machine, the tests still test the plugin
// they built. libpurple always searches its own plugin folder; here a copy
// of the built plugin stands in for an installed one, in a private folder
// that the host searches where it would search libpurple's
// (SKYPE_TEST_SYSTEM_PLUGIN_DIR), under the packaged file name and under
// another one.
#include "host/temp_dir.h"
#include "tests/e2e/e2e_support.h"

#include <glib/gstdio.h>
#include <plugin.h>

#include <gtest/gtest.h>
#include <libintl.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace {

struct Case {
  host::PluginSource source;
  const char *file_name;  // of the installed copy
  const char *name;
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class InstalledCopy : public host::PluginTest, public ::testing::WithParamInterface<Case> {
 protected:
  host::PluginSource plugin_source() const override { return GetParam().source; }

  void SetUp() override {
    system_dir_ = host::make_temp_dir("skype-system-plugins-XXXXXX");
    const std::string copy = system_dir_ + "/" + GetParam().file_name;
    {
      std::ifstream from(host::plugin_file(), std::ios::binary);
      std::ofstream to(copy, std::ios::binary);
      ASSERT_TRUE(from && to) << "cannot copy " << host::plugin_file() << " to " << copy;
      to << from.rdbuf();
    }
    // Translations beside the copy, which it would bind if its set-up ran last.
    ASSERT_EQ(g_mkdir((system_dir_ + "/locale").c_str(), 0700), 0);
    setenv("SKYPE_TEST_SYSTEM_PLUGIN_DIR", system_dir_.c_str(), 1);
    host::PluginTest::SetUp();
  }

  void TearDown() override {
    host::PluginTest::TearDown();
    host::remove_tree(system_dir_);
  }

  std::string system_dir_;
};

TEST_P(InstalledCopy, TheBuiltPluginIsTheOneLoaded) {
  PurplePlugin *plugin = host().plugin();  // SetUp checked its file: the built one, or none
  EXPECT_EQ(purple_find_prpl("prpl-morvenhale-skype"), plugin);
  int registered = 0;
  for (GList *item = purple_plugins_get_all(); item; item = item->next) {
    auto *each = static_cast<PurplePlugin *>(item->data);
    if (each->info && g_strcmp0(each->info->id, "prpl-morvenhale-skype") == 0) ++registered;
  }
  EXPECT_EQ(registered, 1);

  const std::string expected_locale =
      plugin_source() == host::PluginSource::Linked ? SKYPE_LOCALEDIR : host::plugin_dir() + "/locale";
  EXPECT_EQ(std::string(bindtextdomain("korvane", nullptr)), expected_locale);

  login();
}

INSTANTIATE_TEST_SUITE_P(
    Copies, InstalledCopy,
    ::testing::Values(Case{host::PluginSource::SharedObject, "libskype.so", "SharedObjectSameFileName"},
                      Case{host::PluginSource::SharedObject, "libskype-1.1.so", "SharedObjectOtherFileName"},
                      Case{host::PluginSource::Linked, "libskype.so", "LinkedSameFileName"},
                      Case{host::PluginSource::Linked, "libskype-1.1.so", "LinkedOtherFileName"}),
    [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
