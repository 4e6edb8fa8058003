// SPDX-License-Identifier: GPL-2.0-or-later
// The libpurple core of the test host: start-up in a private user
// directory, the GLib event loop ops, accounts, the main loop and the
// recorded events.
#include "host/host_impl.h"
#include "host/temp_dir.h"

#include <blist.h>
#include <core.h>
#include <debug.h>
#include <eventloop.h>
#include <gmodule.h>
#include <savedstatuses.h>
#include <plugin.h>
#include <prefs.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" gboolean purple_init_plugin(PurplePlugin *plugin);

namespace host {

Host::Impl *host_state = nullptr;

namespace {

// The UI id the core runs under; SKYPE_TEST_UI picks another, so a test can
// see what the plugin does in a host it recognises (Pidgin is "gtk-gaim").
const char *ui_id() {
  static const char *const id =
      g_getenv("SKYPE_TEST_UI") != nullptr ? g_strdup(g_getenv("SKYPE_TEST_UI")) : "skype-test-host";
  return id;
}
constexpr const char *kProtocolId = "prpl-morvenhale-skype";

// --- event loop on GLib's default main context -------------------------------

constexpr int kReadCondition = G_IO_IN | G_IO_HUP | G_IO_ERR;
constexpr int kWriteCondition = G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;

struct InputWatch {
  PurpleInputFunction function;
  gpointer data;
};

gboolean input_dispatch(GIOChannel *channel, GIOCondition condition, gpointer data) {
  auto *watch = static_cast<InputWatch *>(data);
  int purple_condition = 0;
  if (condition & kReadCondition) purple_condition |= PURPLE_INPUT_READ;
  if (condition & kWriteCondition) purple_condition |= PURPLE_INPUT_WRITE;
  watch->function(watch->data, g_io_channel_unix_get_fd(channel),
                  static_cast<PurpleInputCondition>(purple_condition));
  return TRUE;
}

void input_free(gpointer data) { delete static_cast<InputWatch *>(data); }

guint loop_input_add(int fd, PurpleInputCondition condition, PurpleInputFunction function,
                     gpointer data) {
  int glib_condition = 0;
  if (condition & PURPLE_INPUT_READ) glib_condition |= kReadCondition;
  if (condition & PURPLE_INPUT_WRITE) glib_condition |= kWriteCondition;
  GIOChannel *channel = g_io_channel_unix_new(fd);
  const guint id = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT,
                                       static_cast<GIOCondition>(glib_condition), input_dispatch,
                                       new InputWatch{function, data}, input_free);
  g_io_channel_unref(channel);
  return id;
}

int loop_input_get_error(int fd, int *error) {
  socklen_t length = sizeof *error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &length);
}

// g_timeout_add on the default context is safe from any thread, which the
// plugin relies on: it hands work to the main loop from its own threads.
PurpleEventLoopUiOps loop_ops = {
    g_timeout_add, g_source_remove, loop_input_add, g_source_remove, loop_input_get_error,
    g_timeout_add_seconds, nullptr, nullptr, nullptr,
};

// --- debug output -----------------------------------------------------------

const char *level_name(PurpleDebugLevel level) {
  switch (level) {
    case PURPLE_DEBUG_MISC: return "misc";
    case PURPLE_DEBUG_INFO: return "info";
    case PURPLE_DEBUG_WARNING: return "warning";
    case PURPLE_DEBUG_ERROR: return "error";
    case PURPLE_DEBUG_FATAL: return "fatal";
    default: return "all";
  }
}

void debug_print(PurpleDebugLevel level, const char *category, const char *text) {
  // libpurple is not thread-safe; a debug line from another thread is a bug
  // that would otherwise show up only as a rare crash.
  if (g_thread_self() != host_state->main_thread) {
    std::fprintf(stderr, "test host: purple_debug called off the main thread: %s: %s\n",
                 category ? category : "", text ? text : "");
    std::abort();
  }
  record_debug(level_name(level), category ? category : "", text ? text : "");
}

gboolean debug_is_enabled(PurpleDebugLevel, const char *) { return TRUE; }

PurpleDebugUiOps debug_ops = {debug_print, debug_is_enabled, nullptr, nullptr, nullptr, nullptr};

// --- core -------------------------------------------------------------------

GHashTable *core_ui_info() {
  static GHashTable *info = [] {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("name"), const_cast<char *>("Skype test host"));
    g_hash_table_insert(table, const_cast<char *>("client_type"), const_cast<char *>("headless"));
    return table;
  }();
  return info;
}

PurpleCoreUiOps core_ops = {
    nullptr, nullptr, install_ui_ops, nullptr, core_ui_info, nullptr, nullptr, nullptr,
};

const char *blist_node_kind(PurpleBlistNode *node) {
  switch (purple_blist_node_get_type(node)) {
    case PURPLE_BLIST_BUDDY_NODE: return "buddy";
    case PURPLE_BLIST_GROUP_NODE: return "group";
    case PURPLE_BLIST_CHAT_NODE: return "chat";
    default: return nullptr;
  }
}

const char *blist_node_name(PurpleBlistNode *node) {
  switch (purple_blist_node_get_type(node)) {
    case PURPLE_BLIST_BUDDY_NODE: return purple_buddy_get_name(PURPLE_BUDDY(node));
    case PURPLE_BLIST_GROUP_NODE: return purple_group_get_name(PURPLE_GROUP(node));
    case PURPLE_BLIST_CHAT_NODE: return purple_chat_get_name(PURPLE_CHAT(node));
    default: return "";
  }
}

void record_blist_change(const char *what, PurpleBlistNode *node) {
  if (const char *kind = blist_node_kind(node))
    record("blist", std::string(what) + "_" + kind + " " + blist_node_name(node));
}

void on_blist_node_added(PurpleBlistNode *node) { record_blist_change("add", node); }
void on_blist_node_removed(PurpleBlistNode *node) { record_blist_change("remove", node); }

void connect_blist_signals() {
  static int handle;
  purple_signal_connect(purple_blist_get_handle(), "blist-node-added", &handle,
                        PURPLE_CALLBACK(on_blist_node_added), nullptr);
  purple_signal_connect(purple_blist_get_handle(), "blist-node-removed", &handle,
                        PURPLE_CALLBACK(on_blist_node_removed), nullptr);
}

[[noreturn]] void fail_start(const std::string &why) {
  std::fprintf(stderr, "test host: %s\n", why.c_str());
  std::abort();
}

// The plugin found under the protocol id must be the one asked for: a copy
// installed elsewhere would otherwise be tested in its place.
PurplePlugin *find_our_plugin(PluginSource source) {
  PurplePlugin *plugin = purple_find_prpl(kProtocolId);
  if (!plugin) {
    std::fprintf(stderr, "test host: libpurple did not find %s\n", kProtocolId);
    return nullptr;
  }
  const std::string expected = source == PluginSource::Linked ? "" : plugin_file();
  const std::string found = plugin->path ? plugin->path : "";
  if (found != expected) {
    std::fprintf(stderr, "test host: %s comes from %s, not from the plugin under test (%s)\n",
                 kProtocolId, found.empty() ? "the test binary" : found.c_str(),
                 expected.empty() ? "the test binary" : expected.c_str());
    return nullptr;
  }
  return plugin;
}

// libpurple always probes its own plugin folder, so an installed copy of the
// plugin is loaded at the core's start, before a linked plugin can register
// (a shared object under test comes first: its folder is searched first).
// The copy is put aside so that the linked plugin takes the protocol id.
void set_aside_installed_copy() {
  PurplePlugin *copy = purple_plugins_find_with_id(kProtocolId);
  if (copy == nullptr) return;
  record("host", std::string("set aside ") + kProtocolId + " from " +
                     (copy->path ? copy->path : "(no file)"));
  purple_plugin_destroy(copy);
}

void register_linked_plugin() {
  set_aside_installed_copy();
  PurplePlugin *plugin = purple_plugin_new(TRUE, nullptr);
  if (!purple_init_plugin(plugin)) fail_start("purple_init_plugin of the linked plugin failed");
  // Loads the protocol plugins in the queue, ours among them.
  purple_plugins_probe(G_MODULE_SUFFIX);
}

// SKYPE_TEST_SYSTEM_PLUGIN_DIR names a folder searched where libpurple's own
// plugin folder is (after the plugin under test), so a test can put an
// "installed" copy there without touching the machine's.
void add_search_paths(PluginSource source) {
  if (source == PluginSource::SharedObject) purple_plugins_add_search_path(plugin_dir().c_str());
  if (const char *system_dir = g_getenv("SKYPE_TEST_SYSTEM_PLUGIN_DIR"))
    purple_plugins_add_search_path(system_dir);
}

// As purple_accounts_delete does for a listed account: an account is not
// freed while its buddies and chats are in the list, which libpurple writes
// out as the core quits.
void remove_blist_nodes_of(PurpleAccount *account) {
  for (PurpleBlistNode *group = purple_blist_get_root(); group != nullptr;) {
    PurpleBlistNode *next_group = group->next;
    for (PurpleBlistNode *entry = group->child; entry != nullptr;) {
      PurpleBlistNode *next_entry = entry->next;
      if (PURPLE_BLIST_NODE_IS_CONTACT(entry)) {
        for (PurpleBlistNode *node = entry->child; node != nullptr;) {
          PurpleBlistNode *next_node = node->next;
          if (purple_buddy_get_account(PURPLE_BUDDY(node)) == account)
            purple_blist_remove_buddy(PURPLE_BUDDY(node));
          node = next_node;
        }
      } else if (PURPLE_BLIST_NODE_IS_CHAT(entry) && purple_chat_get_account(PURPLE_CHAT(entry)) == account) {
        purple_blist_remove_chat(PURPLE_CHAT(entry));
      }
      entry = next_entry;
    }
    group = next_group;
  }
}

// Conversations keep their account: none may outlive it.
void destroy_conversations_of(PurpleAccount *account) {
  for (GList *item = purple_get_conversations(); item != nullptr;) {
    auto *conv = static_cast<PurpleConversation *>(item->data);
    item = item->next;
    if (purple_conversation_get_account(conv) == account) purple_conversation_destroy(conv);
  }
}

void shut_down() {
  Host::Impl &state = *host_state;
  if (state.shut_down) return;
  state.shut_down = true;
  close_open_requests();
  cancel_reconnects();
  for (PurpleAccount *account : state.unlisted_accounts) {
    if (!purple_account_is_disconnected(account)) purple_account_disconnect(account);
    remove_blist_nodes_of(account);
    destroy_conversations_of(account);
    purple_account_destroy(account);
  }
  state.unlisted_accounts.clear();
  purple_core_quit();
  remove_tree(state.user_dir);
}

// No test reaches an outside service: the update checks' hosts are a local
// port nobody listens on, and the automatic checks after login count as
// just done. Tests of the checks set their own. (The plugin update server is
// the build's, none by default.)
void keep_update_checks_local() {
  for (const char *pref : {"/plugins/prpl/skype/version_check_host",
                           "/plugins/prpl/skype/download_host"})
    purple_prefs_set_string(pref, "http://127.0.0.1:1");
  purple_prefs_set_string("/plugins/prpl/skype/last_update_check",
                          std::to_string(g_get_real_time() / G_USEC_PER_SEC).c_str());
}

// libpurple unloads the plugins it probed (the Tcl and Perl loaders, the
// XMPP protocol and the rest of its own folder) when the core quits, while
// threads that some of them started may still run in their libraries: Tcl's
// notifier thread, for one. A library unmapped under a running thread makes
// the process fail as it exits, now and then, after its test has passed. The
// host keeps every plugin's module mapped until the process ends.
void keep_plugin_modules_mapped() {
  for (GList *item = purple_plugins_get_all(); item != nullptr; item = item->next) {
    auto *plugin = static_cast<PurplePlugin *>(item->data);
    if (plugin->native_plugin && plugin->handle != nullptr)
      g_module_make_resident(static_cast<GModule *>(plugin->handle));
  }
}

Host::Impl *start_core(PluginSource source) {
  auto *state = new Host::Impl;  // lives until the process ends
  host_state = state;
  state->source = source;
  state->main_thread = g_thread_self();
  const char *verbose = std::getenv("SKYPE_TEST_VERBOSE");
  state->verbose = verbose && std::strcmp(verbose, "1") == 0;

  // Every misuse caught by a g_return_if_fail fails the test at once.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));

  state->user_dir = make_temp_dir("skype-host-XXXXXX");
  purple_util_set_user_dir(state->user_dir.c_str());
  // No session bus: libpurple would register its service on the user's bus
  // (or start one for the display), shared by every test that runs at once.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + state->user_dir + "/no-bus").c_str(), 1);
  // libpurple's XMPP plugin starts the media manager, whose GStreamer device
  // monitor would start PulseAudio and video device threads in every test
  // process and share GStreamer's registry cache between all tests running at
  // once. Tests need neither: GStreamer finds no plugins and keeps a registry
  // of its own here.
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", (state->user_dir + "/no-gstreamer-plugins").c_str(), 1);
  unsetenv("GST_PLUGIN_PATH_1_0");
  setenv("GST_REGISTRY_1_0", (state->user_dir + "/gstreamer-registry.bin").c_str(), 1);
  purple_debug_set_enabled(FALSE);  // libpurple would print to stdout; the UI op records
  purple_debug_set_ui_ops(&debug_ops);
  purple_core_set_ui_ops(&core_ops);
  purple_eventloop_set_ui_ops(&loop_ops);
  add_search_paths(source);

  if (!purple_core_init(ui_id())) fail_start("purple_core_init failed");
  keep_plugin_modules_mapped();
  std::atexit(shut_down);
  purple_set_blist(purple_blist_new());
  purple_blist_load();
  // A headless host has no keyboard or screen saver to measure idle time by;
  // without this libpurple counts the whole time since the epoch as idle and
  // sets every account "away" at once. Tests call set_idle themselves.
  purple_prefs_set_string("/purple/away/idle_reporting", "none");
  purple_prefs_set_bool("/purple/away/away_when_idle", FALSE);
  // As Pidgin and Finch do at start-up: accounts sign on with the startup
  // status ("Available" in a new user directory).
  purple_savedstatus_activate(purple_savedstatus_get_startup());
  connect_blist_signals();
  if (source == PluginSource::Linked) register_linked_plugin();
  state->plugin = find_our_plugin(source);
  keep_update_checks_local();
  return state;
}

bool is_listed(PurpleAccount *account) {
  const auto &unlisted = host_state->unlisted_accounts;
  return std::find(unlisted.begin(), unlisted.end(), account) == unlisted.end();
}

}  // namespace

void record(std::string kind, std::string text) {
  Host::Impl &state = *host_state;
  if (state.verbose) {
    const bool ends_line = !text.empty() && text.back() == '\n';
    std::fprintf(stderr, "[%s] %s%s", kind.c_str(), text.c_str(), ends_line ? "" : "\n");
  }
  state.texts_by_kind[kind].push_back(text);
  state.events.push_back(Event{std::move(kind), std::move(text)});
}

void record_debug(const char *level, const char *category, const char *text) {
  std::string message = text;
  if (message.size() > host_state->debug_line_limit)
    message = message.substr(0, host_state->debug_line_limit) + "... (" +
              std::to_string(message.size()) + " bytes)";
  host_state->debug_by_category[category].push_back(message);
  record("debug", std::string(level) + " " + category + ": " + message);
}

std::string join_fields(std::initializer_list<const char *> parts) {
  std::string joined;
  bool first = true;
  for (const char *part : parts) {
    if (!first) joined += '|';
    joined += part ? part : "";
    first = false;
  }
  return joined;
}

Host &Host::get(PluginSource source) {
  static Host *instance = new Host(start_core(source));
  return *instance;
}

PluginSource Host::source() const { return impl_->source; }
PurplePlugin *Host::plugin() const { return impl_->plugin; }
const std::string &Host::user_dir() const { return impl_->user_dir; }

PurpleAccount *Host::new_account(const std::string &username, bool add_to_list) {
  PurpleAccount *account = purple_account_new(username.c_str(), kProtocolId);
  if (add_to_list)
    purple_accounts_add(account);
  else
    impl_->unlisted_accounts.push_back(account);
  return account;
}

// libpurple connects only accounts enabled for the running UI, listed or
// not; bitlbee enables its accounts and then connects them itself.
void Host::connect(PurpleAccount *account) {
  purple_account_set_enabled(account, ui_id(), TRUE);
  if (!is_listed(account) && purple_account_is_disconnected(account))
    purple_account_connect(account);
}

void Host::disconnect(PurpleAccount *account) {
  // The user's own disconnect ends any reconnect still to come.
  const auto pending = impl_->reconnects.find(account);
  if (pending != impl_->reconnects.end()) {
    purple_timeout_remove(pending->second);
    impl_->reconnects.erase(pending);
  }
  if (is_listed(account))
    purple_account_set_enabled(account, ui_id(), FALSE);
  else if (!purple_account_is_disconnected(account))
    purple_account_disconnect(account);
}

void Host::disconnect_all(int timeout_ms) {
  std::vector<PurpleAccount *> connected;
  for (GList *item = purple_connections_get_all(); item; item = item->next)
    connected.push_back(purple_connection_get_account(static_cast<PurpleConnection *>(item->data)));
  for (PurpleAccount *account : connected) disconnect(account);
  run_until([] { return purple_connections_get_all() == nullptr; }, timeout_ms);
}

void Host::reconnect_after_errors(int delay_ms) {
  impl_->reconnect_delay_ms = delay_ms;
  if (delay_ms < 0) cancel_reconnects();
}

void schedule_reconnect(PurpleAccount *account) {
  Host::Impl &state = *host_state;
  if (state.reconnect_delay_ms < 0 || state.reconnects.count(account) != 0) return;
  state.reconnects[account] = purple_timeout_add(
      static_cast<guint>(state.reconnect_delay_ms),
      [](gpointer data) -> gboolean {
        auto *waiting = static_cast<PurpleAccount *>(data);
        // libpurple ends the failed connection in a callback of its own,
        // which a slow pass of the loop may run after this one.
        if (!purple_account_is_disconnected(waiting)) return TRUE;
        host_state->reconnects.erase(waiting);
        record("reconnect", purple_account_get_username(waiting));
        purple_account_connect(waiting);
        return FALSE;
      },
      account);
}

void cancel_reconnects() {
  for (const auto &pending : host_state->reconnects) purple_timeout_remove(pending.second);
  host_state->reconnects.clear();
  host_state->reconnect_when_gone.clear();
}

bool Host::run_until(const std::function<bool()> &done, int timeout_ms) {
  bool expired = false;
  GSource *timer = g_timeout_source_new(static_cast<guint>(std::max(timeout_ms, 0)));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, nullptr);
  bool finished = done();
  while (!finished && !expired) {
    g_main_context_iteration(nullptr, TRUE);
    finished = done();
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  return finished;
}

void Host::iterate(int ms) {
  run_until([] { return false; }, ms);
}

const std::vector<Event> &Host::events() const { return impl_->events; }

void Host::clear_events() {
  // The lists stay in place: callers may hold references to them.
  impl_->events.clear();
  for (auto &entry : impl_->texts_by_kind) entry.second.clear();
  for (auto &entry : impl_->debug_by_category) entry.second.clear();
}

namespace {

const std::vector<std::string> &entry_or_empty(const std::map<std::string, std::vector<std::string>> &map,
                                               const std::string &key) {
  static const std::vector<std::string> none;
  const auto found = map.find(key);
  return found == map.end() ? none : found->second;
}

}  // namespace

const std::vector<std::string> &Host::texts(const std::string &kind) const {
  return entry_or_empty(impl_->texts_by_kind, kind);
}

void Host::shorten_debug_lines(std::size_t bytes) { impl_->debug_line_limit = bytes; }

const std::vector<std::string> &Host::debug_lines(const std::string &category) const {
  return entry_or_empty(impl_->debug_by_category, category);
}

std::string Host::dump_events() const {
  std::string dump;
  for (const Event &event : impl_->events) dump += event.kind + " " + event.text + "\n";
  return dump;
}

void Host::answer_requests(int action_index) { impl_->answer_index = action_index; }

void Host::answer_input_requests(const std::string &text) {
  impl_->answer_input = true;
  impl_->input_text = text;
}

int Host::open_requests() const { return static_cast<int>(impl_->open_requests.size()); }

bool contains_in_order(const std::vector<std::string> &actual,
                       const std::vector<std::string> &expected) {
  auto next = actual.begin();
  for (const std::string &wanted : expected) {
    next = std::find(next, actual.end(), wanted);
    if (next == actual.end()) return false;
    ++next;
  }
  return true;
}

}  // namespace host
