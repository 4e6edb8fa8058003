// SPDX-License-Identifier: GPL-2.0-or-later
// The notification dispatcher and its handlers in a real libpurple core (the
// test host, with the plugin linked in), without X: the channel's transport
// is replaced, so every numbered command is answered from the input.
//
// Input: lines. A line is taken as a notification from the client; while it
// is handled, each numbered command the plugin sends takes the next line as
// its reply ("=rest" stands for the command's own echo followed by "rest":
// "=Bob" answers "GET USER bob FULLNAME" with "USER bob FULLNAME Bob"). When
// the lines run out, commands get "ERROR". After each notification the
// harness reads the buddy list as a UI would redraw it. Two lines are not
// notifications: "!sync" runs the buddy list synchronisation and "!alias"
// fetches the account's alias.
//
// Checks: every text that reaches libpurple (buddy names, aliases, status
// texts, group names, the account's name and alias, requests, notifications,
// conversation writes, connection errors, debug lines) is UTF-8; no outgoing command holds
// a control character, nor does a status text; any GLib critical or warning
// aborts.
#include "channel/glib_ptr.h"
#include "channel/identity.h"
#include "channel/skype_messaging.h"
#include "plugin/dispatcher.h"
#include "fuzz/fuzz_support.h"
#include "host/test_host.h"
#include "contacts/buddies.h"
#include "contacts/presence.h"

#include <blist.h>
#include <core.h>
#include <eventloop.h>

#include <deque>
#include <string>
#include <vector>

// The channel's X11 side is replaced at link time (-Wl,--wrap): login opens
// and closes no display.
extern "C" gboolean __wrap__Z13skype_connectv() { return TRUE; }
extern "C" void __wrap__Z16skype_disconnectv() {}

namespace {

constexpr const char *kUser = "fuzz.user";

struct Input {
  std::vector<std::string> lines;
  std::size_t next = 0;
  bool scripted = true;  // set-up and login: answered by script_answer
};
Input &input = *new Input;

// Answers while the harness logs the account in between inputs.
std::string script_answer(std::string_view command) {
  if (command == "GET CURRENTUSERHANDLE") return std::string("CURRENTUSERHANDLE ") + kUser;
  if (command == "GET PROFILE FULLNAME") return "PROFILE FULLNAME Fuzz User";
  if (command == "SEARCH FRIENDS") return "USERS ";
  return "OK";
}

// "GET USER bob FULLNAME" is answered "USER bob FULLNAME <value>".
std::string echo_of(std::string_view command) {
  constexpr std::string_view get = "GET ";
  if (command.substr(0, get.size()) == get) command.remove_prefix(get.size());
  return std::string(command) + " ";
}

std::string next_answer(std::string_view command) {
  if (input.scripted) return script_answer(command);
  if (input.next >= input.lines.size()) return "ERROR 9999 out of input";
  const std::string &line = input.lines[input.next++];
  if (!line.empty() && line[0] == '=') return echo_of(command) + line.substr(1);
  return line;
}

void check_command(std::string_view message) {
  for (const unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) {
      fuzz::report(fuzz::Fault::ControlInCommand, "outgoing command \"" + fuzz::escaped(message) + "\"");
      return;
    }
  }
}

void answer_from_input(std::string message) {
  check_command(message);
  std::uint32_t number = 0;
  std::string_view command;
  if (!skype_parse_numbered(message, number, command)) return;  // the plugin numbers every command
  const std::string reply = "#" + std::to_string(number) + " " + next_answer(command);
  skype_message_received_from_client(reply.c_str());
}

// --- an event loop that runs the plugin's short timers at once --------------

struct Timer {
  guint id;
  GSourceFunc function;
  gpointer data;
};
std::deque<Timer> &ready = *new std::deque<Timer>;
constexpr guint kFirstTimerId = 0x40000000u;
guint next_timer_id = kFirstTimerId;
// Longer timers (keep-alive, saving) never fire here: inputs must not depend
// on the time they take.
constexpr guint kLongestRunMs = 10;

guint add_timeout(guint interval, GSourceFunc function, gpointer data) {
  const guint id = next_timer_id++;
  if (interval <= kLongestRunMs) ready.push_back({id, function, data});
  return id;
}

guint add_timeout_seconds(guint, GSourceFunc, gpointer) { return next_timer_id++; }

gboolean remove_timeout(guint id) {
  if (id < kFirstTimerId) return g_source_remove(id);
  for (auto timer = ready.begin(); timer != ready.end(); ++timer) {
    if (timer->id == id) {
      ready.erase(timer);
      return TRUE;
    }
  }
  return TRUE;
}

PurpleEventLoopUiOps &loop_ops = *new PurpleEventLoopUiOps;

void install_loop() {
  loop_ops = *purple_eventloop_get_ui_ops();  // the host's input watches stay
  loop_ops.timeout_add = add_timeout;
  loop_ops.timeout_remove = remove_timeout;
  loop_ops.timeout_add_seconds = add_timeout_seconds;
  purple_eventloop_set_ui_ops(&loop_ops);
}

// Runs the ready timers and GLib's idle work (the host's request answers)
// until nothing is left.
void drain() {
  for (int round = 0; round < 1000; ++round) {
    bool ran = false;
    while (!ready.empty()) {
      const Timer timer = ready.front();
      ready.pop_front();
      if (timer.function(timer.data)) ready.push_back(timer);
      ran = true;
    }
    while (g_main_context_iteration(nullptr, FALSE)) ran = true;
    if (!ran) return;
  }
  fuzz::require(false, "the main loop never became idle");
}

// --- what a UI shows ---------------------------------------------------------

void check_account(PurpleAccount *account) {
  fuzz::check_utf8("account user name", purple_account_get_username(account));
  fuzz::check_utf8("account alias", purple_account_get_alias(account));
}

void check_buddy(PurpleBuddy *buddy) {
  fuzz::check_utf8("buddy name", purple_buddy_get_name(buddy));
  fuzz::check_utf8("buddy server alias", purple_buddy_get_server_alias(buddy));
  fuzz::check_utf8("buddy alias", purple_buddy_get_alias(buddy));
  GCharPtr status_text(skype_status_text(buddy));  // as a buddy list redraw asks
  fuzz::check_utf8("buddy status text", status_text.get());
  // Markup: XML has no place for most control characters (Pango rejects it).
  fuzz::check_no_controls("buddy status text", status_text.get());
  PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  if (status != nullptr) fuzz::check_utf8("buddy status message", purple_status_get_attr_string(status, "message"));
}

void check_blist(PurpleAccount *account) {
  for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
       node = purple_blist_node_next(node, TRUE)) {
    if (PURPLE_BLIST_NODE_IS_GROUP(node))
      fuzz::check_utf8("group name", purple_group_get_name(PURPLE_GROUP(node)));
    else if (PURPLE_BLIST_NODE_IS_BUDDY(node) && purple_buddy_get_account(PURPLE_BUDDY(node)) == account)
      check_buddy(PURPLE_BUDDY(node));
  }
}

void check_host_events(host::Host &host) {
  // Debug lines too: Pidgin shows them in its debug window.
  for (const host::Event &event : host.events())
    fuzz::check_utf8(("text of a \"" + event.kind + "\" event").c_str(), event.text);
  host.clear_events();
}

// --- set-up and clean-up -----------------------------------------------------

void fail_on_glib_warnings(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  std::fprintf(stderr, "GLib %s in %s: %s\n", (level & G_LOG_LEVEL_CRITICAL) ? "critical" : "warning",
               domain ? domain : "(no domain)", message);
  std::abort();
}

PurpleAccount *account_under_test = nullptr;

void log_in(host::Host &host) {
  input.scripted = true;
  if (!purple_account_get_enabled(account_under_test, purple_core_get_ui()))
    host.connect(account_under_test);
  else if (purple_account_is_disconnected(account_under_test))
    purple_account_connect(account_under_test);
  drain();
  fuzz::require(purple_account_is_connected(account_under_test), "the account did not log in");
  host.clear_events();
  input.scripted = false;
}

// libpurple's media code watches GStreamer's audio and video devices from
// the main loop, which keeps memory for good at times that differ from run to
// run; this harness needs no devices.
void hide_media_devices() {
  g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
  g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
  g_setenv("GST_REGISTRY_1_0", "/dev/null", TRUE);
}

host::Host &set_up() {
  hide_media_devices();
  host::Host &host = host::Host::get(host::PluginSource::Linked);
  g_log_set_default_handler(fail_on_glib_warnings, nullptr);
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL |
                                                      G_LOG_LEVEL_WARNING));
  install_loop();
  skype_set_transport(answer_from_input);
  // Authorisation requests are denied, from the main loop as a user would.
  host.answer_requests(1);
  account_under_test = host.new_account(kUser);
  purple_account_set_bool(account_under_test, "skype_autostart", FALSE);
  log_in(host);
  return host;
}

// The buddy list as it was before the input: no buddies, no groups.
void clear_blist(PurpleAccount *account) {
  GSList *buddies = purple_find_buddies(account, nullptr);
  for (GSList *item = buddies; item != nullptr; item = item->next)
    purple_blist_remove_buddy(static_cast<PurpleBuddy *>(item->data));
  g_slist_free(buddies);
  std::vector<PurpleGroup *> groups;
  for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr; node = node->next)
    if (PURPLE_BLIST_NODE_IS_GROUP(node)) groups.push_back(PURPLE_GROUP(node));
  for (PurpleGroup *group : groups) {
    if (purple_blist_get_group_size(group, TRUE) == 0) purple_blist_remove_group(group);
  }
}

void run_line(const std::string &line, PurpleAccount *account) {
  if (line == "!sync") {
    skype_set_buddies(account);
  } else if (line == "!alias") {
    skype_request(purple_account_get_connection(account), "GET PROFILE FULLNAME",
                  [account](const SkypeReply &reply) { skype_take_account_alias(account, reply); });
  } else {
    skype_message_received_from_client(line.c_str());
  }
  drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static host::Host &host = set_up();
  if (purple_account_is_disconnected(account_under_test)) log_in(host);
  input.scripted = false;

  input.lines = fuzz::split_lines(data, size);
  for (std::string &line : input.lines) line = line.substr(0, line.find('\0'));  // as C strings
  input.next = 0;
  while (input.next < input.lines.size()) {
    const std::string &line = input.lines[input.next++];
    if (line.empty()) continue;
    run_line(line, account_under_test);
    if (!purple_account_is_connected(account_under_test)) break;  // the client "closed"
    check_blist(account_under_test);
    drain();
  }
  check_account(account_under_test);
  check_host_events(host);

  input.scripted = true;  // what the clean-up asks is not part of the input
  clear_blist(account_under_test);
  drain();
  host.clear_events();
  return 0;
}
