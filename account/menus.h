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
void skype_call_number_request(PurplePluginAction *action);
// OK callback of the call prompt: calls the number or Skype name as typed.
void skype_call_number(gpointer ignore, const char *number);
void skype_display_skype_credit(PurplePluginAction *action);
void skype_call_user_from_blist(PurpleBlistNode *node, gpointer data);
void skype_send_file_from_blist(PurpleBlistNode *node, gpointer data);

// The balance text "<currency> <amount>" ("<amount>" without a currency)
// from the replies' values; the balance is in hundredths of the currency
// unit. g_free'd.
gchar *skype_format_balance(const char *balance, const char *currency);
