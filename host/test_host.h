// A headless libpurple host for tests and the demo.
//
// One real libpurple core per process, in a private temporary user
// directory, on GLib's main loop. Its UI ops record what a user interface
// would show as an ordered list of events, so tests assert sequences.
#pragma once

#include <account.h>
#include <connection.h>

#include <functional>
#include <string>
#include <vector>

namespace host {

// One thing the host's UI was told, in order. `kind` is one of:
//   "debug"      text = "<level> <category>: <message>"  (level: misc info warning error fatal)
//   "progress"   text = "<step>/<count> <text>"
//   "connected", "disconnected"            text = account user name
//   "conn_error" text = "<reason number>|<text>|<fatal 0/1>" (fatal = libpurple won't reconnect)
//   "write"      text = "<conversation name>|<who>|<message>"
//   "notify"     text = "<type>|<title>|<primary>|<secondary>"
//   "request"    text = "<kind>|<title>|<primary>|<secondary>"
//   "xfer"       text = "<what>|<remote user>|<filename>|<status>"
//   "blist"      text = "<what> <name>" (what: add_buddy remove_buddy update ...)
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

  // An account for "prpl-morvenhale-skype". add_to_list: as Pidgin does
  // (in libpurple's account list); false: as bitlbee does (not added).
  PurpleAccount *new_account(const std::string &username, bool add_to_list = true);
  // purple_account_set_enabled(..., TRUE) or purple_account_connect for bitlbee-style accounts.
  void connect(PurpleAccount *account);
  void disconnect(PurpleAccount *account);

  // Runs the main loop until done() holds or timeout_ms passed; returns done().
  bool run_until(const std::function<bool()> &done, int timeout_ms = 5000);
  // Runs the main loop for ms milliseconds.
  void iterate(int ms);

  const std::vector<Event> &events() const;
  void clear_events();
  // Events of one kind, texts only.
  std::vector<std::string> texts(const std::string &kind) const;
  // Debug messages of a category ("skype", "skype_x11"), messages only.
  std::vector<std::string> debug_lines(const std::string &category) const;

  // The answer the next requests get: the index of the action/choice, or
  // the text for input requests. Unanswered requests stay open.
  void answer_requests(int action_index);
  void answer_input_requests(const std::string &text);
};

// True when `expected` occurs in `actual` in this order (other items may lie between).
bool contains_in_order(const std::vector<std::string> &actual,
                       const std::vector<std::string> &expected);

}  // namespace host
