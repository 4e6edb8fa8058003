// SPDX-License-Identifier: GPL-2.0-or-later
// The built libskype.so loads, exports nothing but its entry point, and
// registers the protocol the way libpurple's hosts expect.
#include "host/plugin_test.h"

#include <accountopt.h>
#include <cmds.h>
#include <plugin.h>
#include <prpl.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string plugin_file() { return host::plugin_dir() + "/libskype.so"; }

// Names of the symbols in the dynamic symbol table that nm lists with `option`.
std::vector<std::string> dynamic_symbols(const std::string &path, const std::string &option) {
  std::vector<std::string> names;
  FILE *nm = popen(("nm -D " + option + " '" + path + "'").c_str(), "r");
  if (!nm) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() >= 2) names.push_back(words.back());  // undefined ones have no address
  }
  EXPECT_EQ(pclose(nm), 0) << "nm failed on " << path;
  return names;
}

TEST(PluginLoad, SharedObjectResolvesEverySymbol) {
  void *handle = dlopen(plugin_file().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "purple_init_plugin"), nullptr);
  dlclose(handle);
}

TEST(PluginLoad, ExportsOnlyTheEntryPoint) {
  EXPECT_EQ(dynamic_symbols(plugin_file(), "--defined-only"),
            std::vector<std::string>{"purple_init_plugin"});
}

// Hosts unload plugins and run their exit handlers in any order; a destructor
// registered at exit can free what the host's handler still uses. Only objects
// with destructors at namespace or function-static scope register one.
TEST(PluginLoad, RegistersNoDestructorsAtExit) {
  for (const std::string &name : dynamic_symbols(plugin_file(), "--undefined-only"))
    EXPECT_NE(name.rfind("__cxa_atexit", 0), 0u) << name;
}

class ProtocolRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = host::Host::get(host::PluginSource::SharedObject).plugin();
    ASSERT_NE(plugin_, nullptr) << host::Host::get().dump_events();
  }
  PurplePlugin *plugin_ = nullptr;
};

TEST_F(ProtocolRegistration, FoundUnderItsIdFromTheBuiltFile) {
  EXPECT_EQ(purple_find_prpl("prpl-morvenhale-skype"), plugin_);
  EXPECT_TRUE(purple_plugin_is_loaded(plugin_));
  ASSERT_NE(plugin_->path, nullptr);
  EXPECT_EQ(std::string(plugin_->path), plugin_file());

  const PurplePluginInfo *info = plugin_->info;
  EXPECT_EQ(info->magic, PURPLE_PLUGIN_MAGIC);
  EXPECT_EQ(info->major_version, 2u);
  EXPECT_EQ(info->minor_version, 1u);
  EXPECT_EQ(info->type, PURPLE_PLUGIN_PROTOCOL);
  EXPECT_STREQ(info->name, "Skype");
  EXPECT_STREQ(info->version, "1.2");
  EXPECT_STREQ(info->summary, "Allows using Skype IM functions from within Pidgin");
  EXPECT_STREQ(info->description, info->summary);
}

TEST_F(ProtocolRegistration, ProtocolRecordAsHostsReadIt) {
  const PurplePluginProtocolInfo *prpl = PURPLE_PLUGIN_PROTOCOL_INFO(plugin_);
  // Without OPT_PROTO_UNIQUE_CHATNAME: chat members are buddies, shown by their aliases.
  EXPECT_EQ(prpl->options, OPT_PROTO_CHAT_TOPIC | OPT_PROTO_NO_PASSWORD |
                               OPT_PROTO_REGISTER_NOSCREENNAME | OPT_PROTO_SLASH_COMMANDS_NATIVE);
  // Hosts join a chat by name only with both (bitlbee's "chat add", rejoins).
  EXPECT_NE(prpl->chat_info, nullptr);
  EXPECT_NE(prpl->chat_info_defaults, nullptr);
  EXPECT_EQ(prpl->user_splits, nullptr);
  EXPECT_STREQ(prpl->icon_spec.format, "png,gif,jpeg");
  EXPECT_EQ(prpl->icon_spec.max_width, 96);
  EXPECT_EQ(prpl->icon_spec.max_height, 96);
  EXPECT_EQ(prpl->icon_spec.max_filesize, 0u);
  EXPECT_EQ(prpl->icon_spec.scale_rules, PURPLE_ICON_SCALE_SEND);
  // Closing a chat window must not leave the Skype chat.
  EXPECT_EQ(prpl->chat_leave, nullptr);
  EXPECT_EQ(prpl->struct_size, sizeof(PurplePluginProtocolInfo));
}

// What the account dialog shows: these checkboxes in this order, all on but
// the update checks, which reach outside services.
TEST_F(ProtocolRegistration, FourBooleanAccountSettingsUpdateChecksOff) {
  struct Setting {
    const char *key;
    const char *label;
    bool on;
  };
  const std::vector<Setting> expected = {
      {"skypeout_online", "Show SkypeOut contacts as 'Online'", true},
      {"skype_sync", "Make Skype online/offline when going online/offline", true},
      {"check_for_updates", "Automatically check for updates", false},
      {"skype_autostart", "Auto-start Skype if not running", true},
  };
  std::vector<PurpleAccountOption *> options;
  for (GList *item = PURPLE_PLUGIN_PROTOCOL_INFO(plugin_)->protocol_options; item; item = item->next)
    options.push_back(static_cast<PurpleAccountOption *>(item->data));
  ASSERT_EQ(options.size(), expected.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_STREQ(purple_account_option_get_setting(options[i]), expected[i].key);
    EXPECT_STREQ(purple_account_option_get_text(options[i]), expected[i].label);
    EXPECT_EQ(purple_account_option_get_type(options[i]), PURPLE_PREF_BOOLEAN);
    EXPECT_EQ(purple_account_option_get_default_bool(options[i]) != FALSE, expected[i].on);
  }
}

TEST_F(ProtocolRegistration, ChatCommandsRegisteredWithHelp) {
  struct Command {
    const char *name;
    const char *help;
  };
  const char *kick_help = "kick &lt;user&gt; [reason]:  Kick a user from the room.";
  for (const Command &command : std::vector<Command>{
           {"leave", "leave [channel]:  Leave the chat"},
           {"topic", "topic [&lt;new topic&gt;]:  View or change the topic"},
           {"kick", kick_help},
           {"kickban", kick_help},
       }) {
    // Other protocols register commands of the same names; ours must be among them.
    std::vector<std::string> helps;
    GList *list = purple_cmd_help(nullptr, command.name);
    for (GList *item = list; item; item = item->next)
      helps.emplace_back(static_cast<const char *>(item->data));
    g_list_free(list);
    EXPECT_TRUE(host::contains_in_order(helps, {command.help})) << command.name;
  }
}

}  // namespace
