// SPDX-License-Identifier: GPL-2.0-or-later
// The test host's private state and the UI op tables that fill it. Only
// the host's own sources include this.
#pragma once

#include "host/test_host.h"

#include <glib.h>
#include <notify.h>
#include <request.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace host {

struct PendingRequest;

// The last search results window, while it is open.
struct SearchWindow {
  PurpleConnection *gc = nullptr;
  PurpleNotifySearchResults *results = nullptr;
  gpointer user_data = nullptr;
};

struct Host::Impl {
  PluginSource source = PluginSource::SharedObject;
  std::string user_dir;
  PurplePlugin *plugin = nullptr;
  GThread *main_thread = nullptr;
  bool verbose = false;
  bool shut_down = false;

  std::vector<Event> events;
  // The same texts by event kind, and the debug messages by category.
  std::map<std::string, std::vector<std::string>> texts_by_kind;
  std::map<std::string, std::vector<std::string>> debug_by_category;
  // Debug messages longer than this are kept shortened.
  std::size_t debug_line_limit = static_cast<std::size_t>(-1);

  // How requests made from now on are answered (-1: left open).
  int answer_index = -1;
  bool answer_input = false;
  std::string input_text;
  // Requests shown and not yet closed; owned here.
  std::set<PendingRequest *> open_requests;

  SearchWindow search;

  // Accounts made outside libpurple's account list; destroyed at exit.
  std::vector<PurpleAccount *> unlisted_accounts;

  // After a connection error that is not final the account is connected
  // again this many milliseconds later, as Pidgin and bitlbee do (-1: never).
  int reconnect_delay_ms = -1;
  // The pending reconnects by account.
  std::map<PurpleAccount *, guint> reconnects;
  // Accounts whose connection had an error that is not final and is not
  // gone yet: the reconnect is timed from its end.
  std::set<PurpleAccount *> reconnect_when_gone;
};

// The one instance; null before Host::get().
extern Host::Impl *host_state;

// Appends an event (and prints it when verbose).
void record(std::string kind, std::string text);
// Appends a debug event.
void record_debug(const char *level, const char *category, const char *message);
// "a|b|c" from the parts, NULL texts as "".
std::string join_fields(std::initializer_list<const char *> parts);

// UI op tables handed to libpurple in the core's ui_init.
void install_ui_ops();
void install_request_ops();
// Closes every request still open, without answering it.
void close_open_requests();
// Schedules the reconnect of an account whose connection ended in an error
// that is not final, when reconnects are on: called when that connection
// has gone (libpurple ends it from a timer of its own after the error).
void schedule_reconnect(PurpleAccount *account);
void cancel_reconnects();

}  // namespace host
