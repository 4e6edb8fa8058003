// What the benchmarks share: the services (Xvfb, simulator) and a logged-in
// account in the test host, with the plugin linked in.
#pragma once

#include "host/plugin_test.h"

#include <account.h>

#include <memory>
#include <string>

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

}  // namespace bench
