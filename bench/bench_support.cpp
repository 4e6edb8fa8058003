#include "bench/bench_support.h"

#include <glib.h>

#include <stdexcept>

namespace bench {

std::unique_ptr<LoggedInStack> start_stack(const std::string &profile_text, bool log_in_now) {
  auto stack = std::make_unique<LoggedInStack>();
  stack->services.start_display();
  stack->services.start_simulator(host::write_file(stack->services, "bench.ini", profile_text));
  stack->host = &host::Host::get(host::PluginSource::Linked);
  stack->account = stack->host->new_account("testuser");
  if (log_in_now && !log_in(*stack)) throw std::runtime_error("the account did not connect");
  return stack;
}

bool log_in(LoggedInStack &stack, int timeout_ms) {
  stack.host->connect(stack.account);
  return stack.host->run_until([&] { return purple_account_is_connected(stack.account); },
                               timeout_ms);
}

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace bench
