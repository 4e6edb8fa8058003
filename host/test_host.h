// SPDX-License-Identifier: GPL-2.0-or-later
// A headless libpurple host for tests and the demo.
//
// One real libpurple core per process, in a private temporary user
// directory, on GLib's main loop. Its UI ops record what a user interface
// would show as an ordered list of events, so tests assert sequences.
//
// Everything here runs on the main thread; only libpurple's timeouts may be
// added from any thread (the event loop accepts them).
#pragma once

#include <account.h>
#include <connection.h>
#include <plugin.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace host {

// The folder of the plugin under test: the build's plugins/ folder, or an
// installed copy's that SKYPE_TEST_PLUGIN_DIR names. The shared object there
// is loaded by that path, whatever else is installed.
std::string plugin_dir();
// plugin_dir()/libskype.so.
std::string plugin_file();

// One thing the host's UI was told, in order. `kind` is one of:
//   "debug"      text = "<level> <category>: <message>"  (level: misc info warning error fatal)
//   "progress"   text = "<step>/<count> <text>"
//   "connected", "disconnected"            text = account user name
//   "conn_error" text = "<reason number>|<text>|<fatal 0/1>" (fatal = libpurple won't reconnect)
//   "write"      text = "<conversation name>|<who>|<message>"
//   "message"    the same write with more: "<conversation name>|<who>|<flags>|<time>|<message>";
//                flags are "send" "recv" "system" "error", comma-separated
//   "shown"      the same write as a window shows it: "<conversation name>|<alias>|<message>"
//   "conversation" text = "<create/destroy>|<im/chat>|<conversation name>"
//   "chat"       text = "add|<conversation name>|<user>", "remove|<conversation name>|<user>",
//                       "rename|<conversation name>|<old>|<new>"
//   "notify"     text = "<type>|<title>|<primary>|<secondary>"; type is error warning info,
//                       "formatted" (then "|<text>" follows), "userinfo" (title = who,
//                       primary = the info text with newlines), "searchresults", "uri"
//   "search_columns" text = the column titles of a search results window, "|"-separated
//   "search_row" text = the columns of one search result row, "|"-separated
//   "request"    text = "<kind>|<title>|<primary>|<secondary>"; kind is action input choice
//                       fields file folder; for account requests "authorize|<remote user>|
//                       <alias, "(none)" for none>|<message>", "add|..." and "added|..." with the same fields
//   "actions"    text = "<default action>|<who, "(none)" for none>|<label>|<label>..." for the
//                       action request recorded just before
//   "input_buttons" text = "<OK label>|<Cancel label>" of the input request recorded just before
//   "xfer"       text = "<what>|<remote user>|<filename>|<status>" (what: new add update
//                       cancel_local cancel_remote destroy; status: libpurple's number)
//   "reconnect"  text = account user name (see reconnect_after_errors)
//   "blist"      text = "<what> <name>" (what: add_buddy remove_buddy add_group remove_group
//                       add_chat remove_chat update; "request_add_buddy <name>|<group>|<alias>",
//                       "(none)" for a group or alias not given)
struct Event {
  std::string kind;
  std::string text;
};

enum class PluginSource {
  // The built libskype.so, found through libpurple's plugin search path.
  SharedObject,
  // The plugin library linked into the test binary, registered directly, so
  // a test can also call its functions and share its state.
  Linked,
};

class Host {
 public:
  // Initialises the core on first use. The source is fixed by the first call.
  static Host &get(PluginSource source = PluginSource::SharedObject);

  // How the plugin was loaded (the source of the first get()).
  PluginSource source() const;
  // The protocol plugin "prpl-morvenhale-skype", or nullptr when libpurple
  // did not find it.
  PurplePlugin *plugin() const;
  // The private libpurple user directory (removed at exit).
  const std::string &user_dir() const;

  // An account for "prpl-morvenhale-skype". add_to_list: as Pidgin does
  // (in libpurple's account list); false: as bitlbee does (not added).
  PurpleAccount *new_account(const std::string &username, bool add_to_list = true);
  // purple_account_set_enabled(..., TRUE) or purple_account_connect for bitlbee-style accounts.
  void connect(PurpleAccount *account);
  void disconnect(PurpleAccount *account);
  // Disconnects every connected account and runs the loop until all are gone.
  void disconnect_all(int timeout_ms = 15000);

  // As Pidgin and bitlbee do: after a connection error that is not final,
  // connect the account again `delay_ms` later (-1, the default: never).
  void reconnect_after_errors(int delay_ms);

  // Runs the main loop until done() holds or timeout_ms passed; returns done().
  bool run_until(const std::function<bool()> &done, int timeout_ms = 5000);
  // Runs the main loop for ms milliseconds.
  void iterate(int ms);

  const std::vector<Event> &events() const;
  void clear_events();
  // Events of one kind, texts only. Kept up to date as events arrive, so
  // cheap to ask for in a run_until condition.
  const std::vector<std::string> &texts(const std::string &kind) const;
  // Debug messages of a category ("skype", "skype_x11"), messages only.
  const std::vector<std::string> &debug_lines(const std::string &category) const;
  // From now on, debug messages longer than `bytes` are kept as their first
  // `bytes` bytes and "... (<length> bytes)": a flood of long messages then
  // costs the host's records little.
  void shorten_debug_lines(std::size_t bytes);
  // Every event as "<kind> <text>" lines, for failure messages.
  std::string dump_events() const;

  // The answer the next requests get: the index of the action/choice, or
  // the text for input requests. Unanswered requests stay open.
  // For fields, file and folder requests 0 means OK and 1 Cancel; for
  // authorisations 0 authorises and 1 denies; -1 leaves requests open again.
  // Answers come from the main loop, shortly after the request, as a user's.
  void answer_requests(int action_index);
  void answer_input_requests(const std::string &text);
  // Requests (including authorisations) that are shown and not answered.
  int open_requests() const;
  // Presses the button of this type (PurpleNotifySearchButtonType) of the
  // open search results window for its row'th row; false when there is none.
  bool press_search_button(int button_type, std::size_t row);

  struct Impl;

 private:
  explicit Host(Impl *impl) : impl_(impl) {}
  Impl *impl_;  // lives until the process ends
};

// True when `expected` occurs in `actual` in this order (other items may lie between).
bool contains_in_order(const std::vector<std::string> &actual,
                       const std::vector<std::string> &expected);

// Answers the action requests open now with the action of this index, from
// the main loop, as a user who answers late.
void answer_open_actions(int action_index);

}  // namespace host
