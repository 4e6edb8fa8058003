// SPDX-License-Identifier: GPL-2.0-or-later
// The account's action menu and the buddy list's context menu.
#pragma once

#include <blist.h>
#include <plugin.h>

// The plugin record's actions: a newly allocated list of PurplePluginAction.
GList *skype_actions(PurplePlugin *plugin, gpointer context);
// The protocol's blist_node_menu slot: the entries for a buddy; NULL for any
// other node.
GList *skype_node_menu(PurpleBlistNode *node);

void skype_open_skype_options(PurplePluginAction *action);
// The credit balance of the action's connection, in a notice.
void skype_display_skype_credit(PurplePluginAction *action);

// The balance text "<currency> <amount>" ("<amount>" without a currency)
// from the replies' values; the balance is in hundredths of the currency
// unit. g_free'd.
gchar *skype_format_balance(const char *balance, const char *currency);
