// SPDX-License-Identifier: GPL-2.0-or-later
// What the benchmarks share: the services (Xvfb, simulator) and a logged-in
// account in the test host, with the plugin linked in; a meter of the main
// loop's stalls and the process's resident memory.
#pragma once

#include "host/plugin_test.h"

#include <account.h>
#include <sys/types.h>

#include <ctime>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct LoggedInStack {
  host::Services services;
  host::Host *host = nullptr;
  PurpleAccount *account = nullptr;
};

// Starts Xvfb and the simulator with the profile text, initialises the host
// with the linked plugin and logs an account in. Throws on failure.
std::unique_ptr<LoggedInStack> start_stack(const std::string &profile_text, bool log_in = true);

// Logs the stack's account in; false when it did not connect within the time.
bool log_in(LoggedInStack &stack, int timeout_ms = 30000);

// Runs every pending main-loop event without blocking.
void drain_main_loop();

// Main-loop stalls: every stretch between leaving poll() and entering it
// again, measured once install_stall_meter() put its poll in GLib's place.
struct StallMeter {
  using Clock = std::chrono::steady_clock;
  Clock::time_point left_poll = Clock::now();
  ino_t saved_list_inode = 0;
  timespec saved_list_mtime{};
  double longest = 0;            // seconds
  double frozen_over_50ms = 0;   // the sum of the stretches longer than 50 ms
  // With `saved_list` set to libpurple's blist.xml: the longest stretch in
  // which libpurple rewrote the saved buddy list (its own timer, 5 s after a
  // change, whatever the plugin does), and the longest of all others.
  std::string saved_list;
  double longest_in_list_saves = 0;
  double longest_outside_list_saves = 0;
  long list_rewrites = 0;  // the stretches in which blist.xml was written
  void reset();  // keeps `saved_list`
  bool saved_list_changed();
  // The longest stretch, the one running now (no poll followed yet) included.
  double longest_until_now() const;
  // Time spent since `since` in the benchmark's own bookkeeping is no stall.
  void exclude_since(Clock::time_point since) { left_poll += Clock::now() - since; }
};
StallMeter &stall_meter();
void install_stall_meter();

// The main-loop callbacks that took longest, by the function libpurple was
// asked to call (a timeout's or an input watch's), measured once
// install_callback_meter() wrapped the host's event loop operations. A
// callback that runs many items (the hand-off of the client's answers) is
// named as one.
struct CallbackMeter {
  struct Record {
    const void *function = nullptr;
    double longest = 0;  // seconds
    long over_20ms = 0;  // calls longer than 20 ms
  };
  std::vector<Record> records;  // one per function, in no order
  void reset() { records.clear(); }
  void measured(const void *function, double seconds);
  // The `count` slowest functions, slowest first, as "name longest_ms (calls over 20 ms)".
  std::string slowest(std::size_t count) const;
};
CallbackMeter &callback_meter();
// Call after the host set its event loop operations, before the plugin adds
// timeouts or watches worth naming.
void install_callback_meter();

// The save requests libpurple's buddy list gets (the UI ops' save_node and
// remove_node: a changed alias, group, setting or icon, an added or removed
// node), counted once install_save_counter() wrapped them. Each starts
// libpurple's timer to rewrite blist.xml, unless one runs already.
long &blist_save_requests();
void install_save_counter();

// The process's resident memory in KiB.
long resident_kb();

}  // namespace bench
