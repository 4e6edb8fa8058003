// SPDX-License-Identifier: GPL-2.0-or-later
/* A Pidgin plugin for the menu test (pidgin_session.py --menus). It reads
 * what Pidgin's GTK menus show and what libpurple hands Pidgin for them, so
 * that the test can check labels it cannot read from the screen.
 *
 * The test writes one request line to "menu-probe.request" in Pidgin's
 * configuration folder; the plugin polls for it on Pidgin's main loop,
 * deletes it and answers in "menu-probe.reply" (written whole, then
 * renamed). Requests:
 *
 *   menus                 every open GTK menu: a line "menu", then one line
 *                         per entry: "item", label, sensitive, submenu,
 *                         selected, x, y, width, height (tab-separated,
 *                         screen coordinates), or "separator"
 *   row ACCOUNT BUDDY     the screen point "x y" in the middle of the
 *                         buddy's row in the buddy list
 *   actions ACCOUNT       the protocol's account actions, one label a line
 *   node-menu ACCOUNT BUDDY
 *                         the protocol's entries of the buddy's context
 *                         menu, one label a line
 *
 * Every reply ends with a line "OK", or is one line "ERR reason".
 */
#define PURPLE_PLUGINS
/* GTK 2's headers use GLib types deprecated since. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <blist.h>
#include <connection.h>
#include <debug.h>
#include <gtkblist.h>
#include <gtkplugin.h>
#include <plugin.h>
#include <prpl.h>
#include <version.h>

#include <string.h>

#define POLL_INTERVAL_MS 50
#define PROTOCOL_ID "prpl-morvenhale-skype"

static guint poll_timer;

static char *probe_path(const char *name) { return g_build_filename(purple_user_dir(), name, NULL); }

/* Labels hold no tabs or line breaks in practice; flattened all the same so
 * that one entry stays one line. */
static void append_label(GString *out, const char *label) {
  for (const char *c = label != NULL ? label : ""; *c != '\0'; c++)
    g_string_append_c(out, (*c == '\t' || *c == '\n' || *c == '\r') ? ' ' : *c);
}

static const char *menu_item_label(GtkWidget *item) {
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(item));
  return child != NULL && GTK_IS_LABEL(child) ? gtk_label_get_label(GTK_LABEL(child)) : NULL;
}

static void describe_menu_item(GString *out, GtkMenuShell *shell, GtkWidget *item) {
  if (!gtk_widget_get_visible(item)) return;
  if (GTK_IS_SEPARATOR_MENU_ITEM(item) || menu_item_label(item) == NULL) {
    g_string_append(out, "separator\n");
    return;
  }
  gint x = 0, y = 0;
  GtkAllocation area;
  gtk_widget_get_allocation(item, &area);
  GdkWindow *window = gtk_widget_get_window(item);
  if (window != NULL) gdk_window_get_origin(window, &x, &y);
  /* Menu items draw on their menu's window, to which the allocation is
   * relative. */
  g_string_append(out, "item\t");
  append_label(out, menu_item_label(item));
  g_string_append_printf(out, "\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", gtk_widget_is_sensitive(item) ? 1 : 0,
                         gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != NULL ? 1 : 0,
                         shell->active_menu_item == item ? 1 : 0, x + area.x, y + area.y, area.width,
                         area.height);
}

static void describe_open_menus(GString *out) {
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *l = toplevels; l != NULL; l = l->next) {
    GtkWidget *window = l->data;
    GtkWidget *child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : NULL;
    if (child == NULL || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(window)) continue;
    g_string_append(out, "menu\n");
    GList *items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList *i = items; i != NULL; i = i->next)
      describe_menu_item(out, GTK_MENU_SHELL(child), i->data);
    g_list_free(items);
  }
  g_list_free(toplevels);
}

struct row_search {
  PurpleBlistNode *buddy, *contact;
  GtkTreePath *path;
};

static gboolean match_row(GtkTreeModel *model, GtkTreePath *path, GtkTreeIter *iter, gpointer data) {
  struct row_search *search = data;
  PurpleBlistNode *node = NULL;
  gtk_tree_model_get(model, iter, NODE_COLUMN, &node, -1);
  /* A contact with one buddy shows as the contact's row. */
  if (node == NULL || (node != search->buddy && node != search->contact)) return FALSE;
  search->path = gtk_tree_path_copy(path);
  return TRUE;
}

static PurpleBuddy *find_buddy(const char *account_name, const char *buddy_name) {
  PurpleAccount *account = purple_accounts_find(account_name, PROTOCOL_ID);
  return account != NULL ? purple_find_buddy(account, buddy_name) : NULL;
}

/* The describe_ functions give NULL, or what kept them from answering. */
static const char *describe_row(GString *out, const char *account_name, const char *buddy_name) {
  PurpleBuddy *buddy = find_buddy(account_name, buddy_name);
  PidginBuddyList *blist = pidgin_blist_get_default_gtk_blist();
  if (buddy == NULL) return "no such buddy";
  if (blist == NULL || blist->treeview == NULL) return "no buddy list";
  GtkTreeView *tree = GTK_TREE_VIEW(blist->treeview);
  struct row_search search = {PURPLE_BLIST_NODE(buddy), PURPLE_BLIST_NODE(purple_buddy_get_contact(buddy)),
                              NULL};
  gtk_tree_model_foreach(gtk_tree_view_get_model(tree), match_row, &search);
  if (search.path == NULL) return "the buddy has no row";
  GdkRectangle cell;
  gtk_tree_view_get_cell_area(tree, search.path, NULL, &cell);
  gtk_tree_path_free(search.path);
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_tree_view_get_bin_window(tree), &x, &y);
  /* A third of the way in: past the status icon, on the name. */
  g_string_append_printf(out, "%d %d\n", x + cell.x + cell.width / 3, y + cell.y + cell.height / 2);
  return NULL;
}

static const char *describe_actions(GString *out, const char *account_name) {
  PurpleAccount *account = purple_accounts_find(account_name, PROTOCOL_ID);
  PurpleConnection *gc = account != NULL ? purple_account_get_connection(account) : NULL;
  PurplePlugin *prpl = gc != NULL ? purple_connection_get_prpl(gc) : NULL;
  if (account == NULL) return "no such account";
  if (gc == NULL) return "the account is not connected";
  if (prpl == NULL || !PURPLE_PLUGIN_HAS_ACTIONS(prpl)) return "the protocol has no actions";
  GList *actions = PURPLE_PLUGIN_ACTIONS(prpl, gc);
  for (GList *l = actions; l != NULL; l = l->next) {
    PurplePluginAction *action = l->data;
    if (action == NULL) continue; /* a separator */
    append_label(out, action->label);
    g_string_append_c(out, '\n');
    purple_plugin_action_free(action);
  }
  g_list_free(actions);
  return NULL;
}

/* purple_menu_action_free leaves an entry's submenu to the caller. */
static void free_menu(GList *menu) {
  for (GList *l = menu; l != NULL; l = l->next)
    if (l->data != NULL) {
      PurpleMenuAction *entry = l->data;
      free_menu(entry->children);
      purple_menu_action_free(entry);
    }
  g_list_free(menu);
}

static const char *describe_node_menu(GString *out, const char *account_name, const char *buddy_name) {
  PurpleBuddy *buddy = find_buddy(account_name, buddy_name);
  if (buddy == NULL) return "no such buddy";
  PurpleConnection *gc = purple_account_get_connection(purple_buddy_get_account(buddy));
  PurplePlugin *prpl = gc != NULL ? purple_connection_get_prpl(gc) : NULL;
  if (prpl == NULL) return "the account is not connected";
  PurplePluginProtocolInfo *prpl_info = PURPLE_PLUGIN_PROTOCOL_INFO(prpl);
  if (prpl_info->blist_node_menu == NULL) return "the protocol has no buddy menu";
  /* Pidgin asks the protocol itself, as here: libpurple's extended menu
   * holds only what other plugins add. */
  GList *menu = prpl_info->blist_node_menu(PURPLE_BLIST_NODE(buddy));
  for (GList *l = menu; l != NULL; l = l->next) {
    const PurpleMenuAction *entry = l->data;
    if (entry == NULL) continue; /* a separator */
    append_label(out, entry->label);
    g_string_append_c(out, '\n');
  }
  free_menu(menu);
  return NULL;
}

static const char *answer(GString *out, const char *request) {
  gchar **words = g_strsplit(request, " ", 3);
  guint count = g_strv_length(words);
  const char *error = "unknown request";
  if (count == 1 && strcmp(words[0], "menus") == 0) {
    describe_open_menus(out);
    error = NULL;
  } else if (count == 3 && strcmp(words[0], "row") == 0) {
    error = describe_row(out, words[1], words[2]);
  } else if (count == 2 && strcmp(words[0], "actions") == 0) {
    error = describe_actions(out, words[1]);
  } else if (count == 3 && strcmp(words[0], "node-menu") == 0) {
    error = describe_node_menu(out, words[1], words[2]);
  }
  g_strfreev(words);
  return error;
}

static void write_reply(const char *text) {
  char *reply = probe_path("menu-probe.reply");
  char *partial = probe_path("menu-probe.reply.partial");
  GError *error = NULL;
  if (!g_file_set_contents(partial, text, -1, &error) || g_rename(partial, reply) != 0) {
    purple_debug_error("menu-probe", "cannot write %s: %s\n", reply, error != NULL ? error->message : "rename");
    g_clear_error(&error);
  }
  g_free(partial);
  g_free(reply);
}

/* Answered once Pidgin has handled the X events that came before the
 * request and drawn what they changed, so that a screenshot taken after the
 * reply shows the menus as reported. */
static gboolean answer_when_drawn(gpointer data) {
  char *request = data;
  GString *out = g_string_new(NULL);
  const char *error = answer(out, request);
  if (error == NULL) {
    g_string_append(out, "OK\n");
  } else {
    g_string_printf(out, "ERR %s\n", error);
  }
  gdk_flush();
  write_reply(out->str);
  g_string_free(out, TRUE);
  return FALSE;
}

static gboolean poll_request(gpointer unused) {
  (void)unused;
  char *path = probe_path("menu-probe.request");
  char *request = NULL;
  if (g_file_get_contents(path, &request, NULL, NULL)) {
    g_unlink(path);
    g_strchomp(request);
    /* The round trip queues every event the X server sent so far; the
     * redraws they cause run before an idle call of low priority. */
    gdk_flush();
    g_idle_add_full(G_PRIORITY_LOW, answer_when_drawn, request, g_free);
  }
  g_free(path);
  return TRUE;
}

static gboolean plugin_load(PurplePlugin *plugin) {
  (void)plugin;
  poll_timer = g_timeout_add(POLL_INTERVAL_MS, poll_request, NULL);
  return TRUE;
}

static gboolean plugin_unload(PurplePlugin *plugin) {
  (void)plugin;
  g_source_remove(poll_timer);
  return TRUE;
}

static PurplePluginInfo info = {
    .magic = PURPLE_PLUGIN_MAGIC,
    .major_version = PURPLE_MAJOR_VERSION,
    .minor_version = PURPLE_MINOR_VERSION,
    .type = PURPLE_PLUGIN_STANDARD,
    .ui_requirement = PIDGIN_PLUGIN_TYPE,
    .priority = PURPLE_PRIORITY_DEFAULT,
    .id = "gtk-skype-test-menu-probe",
    .name = "Menu probe (test)",
    .version = "1.0",
    .summary = "Reports Pidgin's open menus to the menu test",
    .description = "Reports Pidgin's open menus and the protocol's menus to the menu test",
    .load = plugin_load,
    .unload = plugin_unload,
};

static void init_plugin(PurplePlugin *plugin) { (void)plugin; }

PURPLE_INIT_PLUGIN(skype_test_menu_probe, init_plugin, info)
