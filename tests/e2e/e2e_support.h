// SPDX-License-Identifier: GPL-2.0-or-later
// Small helpers shared by the end-to-end tests.
#pragma once

#include "host/plugin_test.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "account/login.h"

#include <account.h>
#include <connection.h>
#include <eventloop.h>
#include <prpl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace e2e {

// How much slower the sanitizers make the plugin and the host, for the
// limits of tests that push a lot of traffic through them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 8;
#else
inline constexpr int kSlowdown = 1;
#endif

inline bool contains(const std::vector<std::string> &items, const std::string &item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

inline bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The recorded connection error "<reason>|<text>|<fatal>" for this text, or "".
inline std::string connection_error(host::Host &h, const std::string &text) {
  for (const std::string &error : h.texts("conn_error")) {
    const auto first = error.find('|');
    const auto last = error.rfind('|');
    if (first != std::string::npos && error.substr(first + 1, last - first - 1) == text)
      return error;
  }
  return "";
}

// Waits until the plugin has written this debug line (category "skype");
// lines reach the host through the main loop.
inline bool logged(host::Host &h, const std::string &line, int timeout_ms = 5000) {
  return h.run_until([&] { return contains(h.debug_lines("skype"), line); }, timeout_ms);
}

inline bool error_is_fatal(const std::string &recorded) { return ends_with(recorded, "|1"); }

inline PurplePluginProtocolInfo *protocol_info() {
  PurplePlugin *plugin = purple_find_prpl("prpl-morvenhale-skype");
  return plugin != nullptr ? PURPLE_PLUGIN_PROTOCOL_INFO(plugin) : nullptr;
}

// Commands the simulator received, waiting until `expected` is among them.
inline std::vector<std::string> commands_after(host::Host &h, sim::ControlClient &sim,
                                               const std::string &expected,
                                               int timeout_ms = 5000) {
  std::vector<std::string> seen = sim.received_commands();
  for (int waited = 0; !contains(seen, expected) && waited < timeout_ms; waited += 20) {
    h.iterate(20);
    seen = sim.received_commands();
  }
  return seen;
}

// Waits until the account is connected and the buddy list synchronisation
// its login scheduled has run to its end (a connection error on the way,
// which libpurple is about to act on, does not count).
// The plugin linked into the test only: a loaded copy's state is its own.
inline bool synced(host::Host &h, PurpleAccount *acct, int timeout_ms = 15000) {
  if (h.source() != host::PluginSource::Linked) {
    ADD_FAILURE() << "e2e::synced needs the plugin linked into the test";
    return false;
  }
  return h.run_until([acct] {
    PurpleConnection *gc = purple_account_get_connection(acct);
    return gc != nullptr && purple_connection_get_state(gc) == PURPLE_CONNECTED &&
           gc->disconnect_timeout == 0 && !skype_buddy_sync_pending(gc);
  }, timeout_ms);
}

// Runs the main loop until every notification and answer the client sent so
// far has been handled: a request's answer comes after the client's earlier
// messages, and its handler runs after theirs, in the order they came.
// A PING the client leaves unanswered fails the test: nothing was settled.
inline bool settle(host::Host &h, int timeout_ms = 15000) {
  bool done = false;
  skype_request(nullptr, "PING", [&done](const SkypeReply &) { done = true; });
  h.run_until([&] { return done; }, timeout_ms);
  if (!done) {
    skype_requests_cancel_owner(nullptr);  // `done` goes out of scope
    ADD_FAILURE() << "the client did not answer the settling PING";
    return false;
  }
  // And what the host's loop has ready now: idle callbacks (the test host's
  // answers to requests among them) run once nothing else is ready, which a
  // PING answered at once never leaves them.
  for (int turn = 0; turn < 1000 && g_main_context_pending(nullptr); ++turn)
    g_main_context_iteration(nullptr, FALSE);
  return true;
}

// Settles again and again until a whole round passed in which the plugin sent
// the client nothing but the PING: the exchange that earlier messages started
// (a notification answered with a query, whose answer leads to a command ...)
// has run its course. The barrier for checks that something did not happen.
// A command sent in one round may still be on its way when the log is read
// after it, but it is in before the next round's PING is answered: a round
// sent nothing when the log did not grow from the read before it to the read
// after the round that follows.
inline bool quiet(host::Host &h, sim::ControlClient &sim, int timeout_ms = 15000) {
  const auto sent = [&sim] {
    const std::vector<std::string> log = sim.received_commands();
    return std::count_if(log.begin(), log.end(),
                         [](const std::string &command) { return command != "PING"; });
  };
  auto two_back = sent();
  if (!settle(h, timeout_ms)) return false;
  auto one_back = sent();
  for (int round = 0; round < 50; ++round) {
    if (!settle(h, timeout_ms)) return false;
    const auto now = sent();
    if (now == two_back) return true;
    two_back = one_back;
    one_back = now;
  }
  ADD_FAILURE() << "the plugin never stopped sending commands";
  return false;
}

// Tests that start with a logged-in account whose buddy list is in sync, the
// simulator's command log cleared. The plugin is linked in, so tests can
// call its functions directly.
class LoggedInTest : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  // The number of friends in the profile.
  virtual int friends() const { return 3; }
  // Whether the commands of the login and the synchronisation are forgotten.
  virtual bool clear_login_commands() const { return true; }

  void SetUp() override {
    host::PluginTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = login();
    ASSERT_NE(acct_, nullptr);
    ASSERT_TRUE(synced(host(), acct_));
    settle(host());  // the answers to queries sent without waiting
    if (clear_login_commands()) sim().clear_log();
  }

  PurpleAccount *acct_ = nullptr;
};

// The commands the simulator received, the PINGs of settle() and quiet() left out.
inline std::vector<std::string> commands_but_pings(sim::ControlClient &sim) {
  std::vector<std::string> commands = sim.received_commands();
  commands.erase(std::remove(commands.begin(), commands.end(), "PING"), commands.end());
  return commands;
}

}  // namespace e2e
