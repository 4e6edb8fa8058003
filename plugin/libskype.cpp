// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin's entry point and its two records: the plugin record that
// libpurple lists and loads, and the protocol record whose callback table
// connects libpurple to the rest of the plugin. Also the few callbacks that
// need no state of their own.
#include "plugin/libskype.h"

#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/main_loop_handoff.h"
#include "channel/refusals.h"
#include "channel/skype_messaging.h"
#include "channel/threads.h"
#include "calls/call_events.h"
#include "conversations/message_events.h"
#include "plugin/dispatcher.h"
#include "contacts/buddies.h"
#include "conversations/chat_commands.h"
#include "conversations/chats.h"
#include "conversations/conversations.h"
#include "conversations/typing.h"
#include "contacts/groups.h"
#include "contacts/icons.h"
#include "contacts/info.h"
#include "account/login.h"
#include "account/menus.h"
#include "contacts/presence.h"
#include "account/updates.h"

#include <accountopt.h>
#include <gmodule.h>
#include <cmds.h>
#include <debug.h>
#include <prpl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kSummary = N_("Allows using Skype IM functions from within Pidgin");

PurplePluginProtocolInfo prpl_info;
PurplePluginInfo info;

gboolean plugin_load(PurplePlugin * /*plugin*/) { return TRUE; }
gboolean plugin_unload(PurplePlugin * /*plugin*/) {
  skype_main_loop_handoff_close();  // its watch must not outlive the code
  return TRUE;
}

void fill_plugin_info() {
  info.magic = PURPLE_PLUGIN_MAGIC;
  info.major_version = 2;
  info.minor_version = 1;
  info.type = PURPLE_PLUGIN_PROTOCOL;
  info.ui_requirement = nullptr;
  info.flags = 0;
  info.dependencies = nullptr;
  info.priority = PURPLE_PRIORITY_DEFAULT;
  info.id = const_cast<char *>(SKYPE_PLUGIN_ID);
  info.name = const_cast<char *>("Skype");
  info.version = const_cast<char *>("1.2");
  info.summary = const_cast<char *>(kSummary);
  info.description = const_cast<char *>(kSummary);
  info.author = const_cast<char *>("Morven Hale <morven.hale@example.org>");
  info.homepage = const_cast<char *>("https://example.org/purple-skype");
  info.load = plugin_load;
  info.unload = plugin_unload;
  info.destroy = nullptr;
  info.ui_info = nullptr;
  info.extra_info = &prpl_info;
  info.prefs_info = nullptr;
  info.actions = skype_actions;
}

// Slots whose callbacks are not written yet stay empty; libpurple treats an
// empty slot as "not supported".
void fill_protocol_info() {
  // Chat members are Skype names, the names of buddies: libpurple shows them
  // by their aliases only without OPT_PROTO_UNIQUE_CHATNAME.
  prpl_info.options = static_cast<PurpleProtocolOptions>(
      OPT_PROTO_CHAT_TOPIC | OPT_PROTO_NO_PASSWORD |
      OPT_PROTO_REGISTER_NOSCREENNAME | OPT_PROTO_SLASH_COMMANDS_NATIVE);
  prpl_info.user_splits = nullptr;
  prpl_info.protocol_options = nullptr;
  prpl_info.icon_spec = {const_cast<char *>("png,gif,jpeg"), 0, 0, 96, 96, 0,
                         PURPLE_ICON_SCALE_SEND};
  prpl_info.list_icon = skype_list_icon;
  prpl_info.list_emblem = skype_list_emblem;
  prpl_info.status_text = skype_status_text;
  prpl_info.tooltip_text = skype_tooltip_text;
  prpl_info.status_types = skype_status_types;
  prpl_info.blist_node_menu = skype_node_menu;
  prpl_info.chat_info = skype_join_chat_info;
  prpl_info.chat_info_defaults = skype_chat_info_defaults;
  prpl_info.login = skype_login;
  prpl_info.close = skype_close;
  prpl_info.send_im = skype_send_im;
  prpl_info.send_typing = skype_send_typing;
  prpl_info.get_info = skype_get_info;
  prpl_info.set_status = skype_set_status;
  prpl_info.set_idle = skype_set_idle;
  prpl_info.add_buddy = skype_add_buddy;
  prpl_info.remove_buddy = skype_remove_buddy;
  prpl_info.add_permit = skype_add_permit;
  prpl_info.add_deny = skype_add_deny;
  prpl_info.rem_permit = skype_rem_permit;
  prpl_info.rem_deny = skype_rem_deny;
  prpl_info.join_chat = skype_join_chat;
  prpl_info.get_chat_name = skype_get_chat_name;
  prpl_info.chat_invite = skype_chat_invite;
  prpl_info.chat_send = skype_chat_send;
  prpl_info.roomlist_get_list = skype_roomlist_get_list;
  prpl_info.roomlist_cancel = skype_roomlist_cancel;
  prpl_info.keepalive = skype_keepalive;
  prpl_info.alias_buddy = skype_alias_buddy;
  // Frees the status text a buddy holds when libpurple frees the buddy.
  prpl_info.buddy_free = skype_buddy_free;
  prpl_info.group_buddy = skype_group_buddy;
  prpl_info.rename_group = skype_rename_group;
  prpl_info.normalize = skype_normalize;
  prpl_info.set_buddy_icon = skype_set_buddy_icon;
  prpl_info.remove_group = skype_remove_group;
  prpl_info.get_cb_real_name = skype_cb_real_name;
  prpl_info.set_chat_topic = skype_set_chat_topic;
  prpl_info.offline_message = skype_offline_msg;
  prpl_info.send_raw = skype_send_raw;
  prpl_info.struct_size = sizeof(PurplePluginProtocolInfo);
}

void add_account_settings() {
  struct Setting {
    const char *label;
    const char *key;
    gboolean default_value;
  };
  // The update checks reach outside services: only the user turns them on.
  static const Setting settings[] = {
      {N_("Show SkypeOut contacts as 'Online'"), "skypeout_online", TRUE},
      {N_("Make Skype online/offline when going online/offline"), "skype_sync", TRUE},
      {N_("Automatically check for updates"), "check_for_updates", FALSE},
      {N_("Auto-start Skype if not running"), "skype_autostart", TRUE},
  };
  for (const Setting &setting : settings) {
    PurpleAccountOption *option =
        purple_account_option_bool_new(_(setting.label), setting.key, setting.default_value);
    prpl_info.protocol_options = g_list_append(prpl_info.protocol_options, option);
  }
}

void register_chat_commands() {
  const auto chat_only = static_cast<PurpleCmdFlag>(PURPLE_CMD_FLAG_CHAT | PURPLE_CMD_FLAG_PRPL_ONLY);
  const auto with_wrong_args =
      static_cast<PurpleCmdFlag>(chat_only | PURPLE_CMD_FLAG_ALLOW_WRONG_ARGS);
  const auto im_or_chat = static_cast<PurpleCmdFlag>(with_wrong_args | PURPLE_CMD_FLAG_IM);
  const char *kick_help = _("kick &lt;user&gt; [reason]:  Kick a user from the room.");

  purple_cmd_register("leave", "", PURPLE_CMD_P_PRPL, im_or_chat, SKYPE_PLUGIN_ID, skype_cmd_leave,
                      _("leave [channel]:  Leave the chat"), nullptr);
  purple_cmd_register("topic", "s", PURPLE_CMD_P_PRPL, with_wrong_args, SKYPE_PLUGIN_ID,
                      skype_cmd_topic, _("topic [&lt;new topic&gt;]:  View or change the topic"),
                      nullptr);
  purple_cmd_register("kick", "s", PURPLE_CMD_P_PRPL, chat_only, SKYPE_PLUGIN_ID, skype_cmd_kick,
                      kick_help, nullptr);
  purple_cmd_register("kickban", "s", PURPLE_CMD_P_PRPL, chat_only, SKYPE_PLUGIN_ID,
                      skype_cmd_kickban, kick_help, nullptr);
}

bool has_folder(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

std::string folder_of(const char *file) {
  GCharPtr dir(g_path_get_dirname(file));
  return dir.get();
}

// The prefix that an install put the plugin below, from the folder the file
// lies in ("" when it lies elsewhere): "P" for "P/lib/x86_64-linux-gnu/purple-2".
std::string install_prefix_of(const std::string &plugin_dir) {
  const std::string below = std::string("/") + SKYPE_PLUGINDIR_IN_PREFIX;
  if (below.size() < 2 || plugin_dir.size() < below.size() ||
      plugin_dir.compare(plugin_dir.size() - below.size(), below.size(), below) != 0)
    return "";
  return plugin_dir.substr(0, plugin_dir.size() - below.size());
}

// Where the compiled translations are, however the plugin was installed: in
// locale/ beside the plugin file (the build, a copy in ~/.purple/plugins, a
// symbolic link to either: the link's folder, then the file's) or below the
// prefix the file was installed to; "" for the locale folder configured at
// build time.
std::string locale_folder(const PurplePlugin *plugin) {
  if (plugin->path == nullptr) return "";
  std::vector<std::string> plugin_dirs = {folder_of(plugin->path)};
  const std::unique_ptr<char, void (*)(void *)> resolved(realpath(plugin->path, nullptr), std::free);
  if (resolved) plugin_dirs.push_back(folder_of(resolved.get()));
  for (const std::string &dir : plugin_dirs)
    if (has_folder(dir + "/locale")) return dir + "/locale";
  for (const std::string &dir : plugin_dirs) {
    const std::string prefix = install_prefix_of(dir);
    if (!prefix.empty() && has_folder(prefix + "/" + SKYPE_LOCALEDIR_IN_PREFIX))
      return prefix + "/" + SKYPE_LOCALEDIR_IN_PREFIX;
  }
  return "";
}

void bind_translations(const PurplePlugin *plugin) {
  const std::string folder = locale_folder(plugin);
  bindtextdomain(GETTEXT_PACKAGE, folder.empty() ? SKYPE_LOCALEDIR : folder.c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}

// With every friend in place under its alias: the chats they wrote in while
// the account was offline show them by name, and bitlbee knows them before
// they speak.
void buddy_list_synced(PurpleAccount *account) {
  skype_show_bookmarked_chats(account);
  skype_request_missed_messages();
}

void plugin_init(PurplePlugin *plugin) {
  // GLib's thread system is always on since GLib 2.32; nothing to initialise.
  // The channel's X error handlers are process-wide and stay installed, so
  // the code must stay mapped after libpurple closes the module at quit: an
  // X error during the host's last flush would jump into unmapped memory.
  if (plugin->handle != nullptr) g_module_make_resident(static_cast<GModule *>(plugin->handle));
  bind_translations(plugin);
  // Shown in the host's list of plugins, in the user's language.
  info.summary = const_cast<char *>(_(kSummary));
  info.description = info.summary;
  this_plugin = plugin;
  skype_note_main_thread();  // libpurple loads plugins on its main thread
  skype_set_notification_handler(skype_handle_received_message);
  skype_buddy_sync_set_done_hook(buddy_list_synced);
  add_account_settings();
  skype_add_service_settings();
  register_chat_commands();
}

}  // namespace

const char *skype_list_icon(PurpleAccount * /*account*/, PurpleBuddy *buddy) {
  const char *name = buddy != nullptr ? purple_buddy_get_name(buddy) : nullptr;
  return name != nullptr && name[0] == '+' ? "skypeout" : "skype";
}

const char *skype_list_emblem(PurpleBuddy *buddy) {
  const char *name = buddy != nullptr ? purple_buddy_get_name(buddy) : nullptr;
  return name != nullptr && name[0] == '+' ? "skypeout" : nullptr;
}

gboolean skype_offline_msg(const PurpleBuddy * /*buddy*/) { return TRUE; }

const char *skype_normalize(const PurpleAccount * /*acct*/, const char *who) {
  // libpurple does not free the result; it stays valid until the next call.
  // A plain pointer: hosts still normalize in their exit handlers, after
  // static destructors may have run.
  static gchar *normalized = nullptr;
  g_free(normalized);
  normalized = nullptr;
  if (who == nullptr) return nullptr;
  // Names come from anywhere (accounts.xml, the user); lowering text that is
  // no UTF-8 would read past its end.
  if (g_utf8_validate(who, -1, nullptr)) {
    normalized = g_utf8_strdown(who, -1);
  } else {
    GCharPtr valid(g_utf8_make_valid(who, -1));
    normalized = g_utf8_strdown(valid.get(), -1);
  }
  return normalized;
}

int skype_send_raw(PurpleConnection *gc, const char *buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  const std::string command(buf, strnlen(buf, static_cast<std::size_t>(len)));
  if (gc == nullptr) return static_cast<int>(command.size());  // no connection to send on
  // The answer is handled as Skype's report of the same would be (a raw
  // "GET USER bob MOOD_TEXT" shows bob's mood); a refusal is only logged.
  skype_request_quietly(gc, command, [](const SkypeReply &reply) {
    if (reply.ok() && !reply.value.empty())
      skype_handle_received_message(g_strdup(reply.value.c_str()));
  });
  return static_cast<int>(command.size());
}

extern "C" __attribute__((visibility("default"))) gboolean purple_init_plugin(PurplePlugin *plugin);

extern "C" gboolean purple_init_plugin(PurplePlugin *plugin) {
  // A second copy of the plugin (another file in another plugin folder)
  // would lose the protocol id to the first, after its set-up had already
  // replaced the first one's chat commands and translations.
  if (const PurplePlugin *loaded = purple_plugins_find_with_id(SKYPE_PLUGIN_ID)) {
    purple_debug_warning("skype", "Not loading %s: %s is already registered from %s\n",
                         plugin->path ? plugin->path : "the plugin", SKYPE_PLUGIN_ID,
                         loaded->path ? loaded->path : "the host program");
    return FALSE;
  }
  fill_plugin_info();
  fill_protocol_info();
  plugin->info = &info;
  plugin_init(plugin);
  return purple_plugin_register(plugin);
}
