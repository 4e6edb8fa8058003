// SPDX-License-Identifier: GPL-2.0-or-later
// The account's action menu and the buddy menu. Most entries send one
// command; the Skype client does the work in its own windows, and what it
// refuses is an error notice.
#include "account/menus.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/plugin_id.h"
#include "channel/refusals.h"
#include "channel/skype_requests.h"
#include "contacts/info.h"
#include "conversations/chats.h"
#include "account/login.h"
#include "account/updates.h"
#include "calls/call_events.h"
#include "transfers/transfer_events.h"

#include <notify.h>
#include <request.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The connection whose account menu the action is in.
PurpleConnection *connection_of(PurplePluginAction *action) {
  return action != nullptr ? static_cast<PurpleConnection *>(action->context) : nullptr;
}

void hide_skype(PurplePluginAction *action) { skype_silence(connection_of(action), true); }

// The way back from "Hide Skype": the client's window comes to the front.
// Silent mode stays on while the plugin is attached (its own popups would
// duplicate the plugin's questions).
void show_skype(PurplePluginAction *action) {
  skype_request_or_notify(connection_of(action), "FOCUS", _("Show Skype"),
                          _("Could not show the Skype window"));
}

bool plugin_path_known() { return this_plugin != nullptr && this_plugin->path != nullptr; }

GList *add_action(GList *actions, const char *label, void (*callback)(PurplePluginAction *)) {
  return g_list_append(actions, purple_plugin_action_new(label, callback));
}

GList *add_menu_entry(GList *menu, const char *label, void (*callback)(PurpleBlistNode *, gpointer)) {
  return g_list_append(menu, purple_menu_action_new(label, PURPLE_CALLBACK(callback), nullptr,
                                                    nullptr));
}

PurpleBuddy *buddy_of(PurpleBlistNode *node) {
  return node != nullptr && PURPLE_BLIST_NODE_IS_BUDDY(node) ? PURPLE_BUDDY(node) : nullptr;
}

}  // namespace

GList *skype_actions(PurplePlugin * /*plugin*/, gpointer /*context*/) {
  GList *actions = nullptr;
  actions = add_action(actions, _("Hide Skype"), hide_skype);
  actions = add_action(actions, _("Show Skype"), show_skype);
  actions = add_action(actions, _("Check for Skype updates..."), skype_program_update_check);
  if (plugin_path_known() && skype_has_plugin_update_server())
    actions = add_action(actions, _("Check for plugin updates..."), skype_plugin_update_check);
  actions = add_action(actions, _("Search for buddies..."), skype_show_search_users);
  actions = add_action(actions, _("Check Skype balance..."), skype_display_skype_credit);
  actions = add_action(actions, _("Call..."), skype_call_number_request);
  actions = add_action(actions, _("Open Skype Options..."), skype_open_skype_options);
  return actions;
}

GList *skype_node_menu(PurpleBlistNode *node) {
  PurpleBuddy *buddy = buddy_of(node);
  if (buddy == nullptr) return nullptr;
  GList *menu = nullptr;
  menu = add_menu_entry(menu, _("_Send File"), skype_send_file_from_blist);
  // While a call with the buddy is under way, it can be ended instead.
  PurpleConnection *gc = purple_account_get_connection(purple_buddy_get_account(buddy));
  if (skype_call_with(gc, purple_buddy_get_name(buddy)).empty())
    menu = add_menu_entry(menu, _("Call..."), skype_call_user_from_blist);
  else
    menu = add_menu_entry(menu, _("Hang up"), skype_hang_up_from_blist);
  menu = add_menu_entry(menu, _("Initiate _Chat"), skype_initiate_chat);
  return menu;
}

void skype_open_skype_options(PurplePluginAction *action) {
  skype_request_or_notify(connection_of(action), "OPEN OPTIONS", _("Skype Options"),
                          _("Could not open the Skype options"));
}

gchar *skype_format_balance(const char *balance, const char *currency) {
  const double amount = static_cast<double>(std::atol(balance != nullptr ? balance : ""));
  if (currency == nullptr || *currency == '\0') return g_strdup_printf("%.2f", amount / 100.0);
  return g_strdup_printf("%s %.2f", currency, amount / 100.0);
}

void skype_display_skype_credit(PurplePluginAction *action) {
  skype_query_wave(
      connection_of(action), {"GET PROFILE PSTN_BALANCE", "GET PROFILE PSTN_BALANCE_CURRENCY"},
      [](const std::vector<SkypeReply> &replies) {
        const std::string &balance = replies[0].value_or_empty();
        if (balance.empty()) {
          // No answer is no balance, not a balance of nothing.
          purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_ERROR, _("Skype Balance"),
                                _("Skype did not tell the credit balance."), nullptr, nullptr,
                                nullptr);
          return;
        }
        GCharPtr text(skype_format_balance(balance.c_str(), replies[1].value_or_empty().c_str()));
        skype_debug_info("skype", "Balance: '%s'\n", text.get());
        purple_notify_message(this_plugin, PURPLE_NOTIFY_MSG_INFO, _("Skype Balance"),
                              _("Your current Skype credit balance is:"), text.get(), nullptr,
                              nullptr);
      });
}

