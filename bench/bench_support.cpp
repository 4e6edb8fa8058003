#include "bench/bench_support.h"

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

namespace bench {
namespace {

StallMeter *meter = nullptr;  // never freed: no destructor at exit
GPollFunc real_poll = nullptr;

gint metered_poll(GPollFD *fds, guint nfds, gint timeout) {
  const double stretch =
      std::chrono::duration<double>(StallMeter::Clock::now() - meter->left_poll).count();
  meter->longest = std::max(meter->longest, stretch);
  if (stretch > 0.05) meter->frozen_over_50ms += stretch;
  if (meter->saved_list_changed()) {
    meter->longest_in_list_saves = std::max(meter->longest_in_list_saves, stretch);
  } else {
    meter->longest_outside_list_saves = std::max(meter->longest_outside_list_saves, stretch);
  }
  const gint result = real_poll(fds, nfds, timeout);
  meter->left_poll = StallMeter::Clock::now();
  return result;
}

}  // namespace

bool StallMeter::saved_list_changed() {
  if (saved_list.empty()) return false;
  struct stat now {};
  if (stat(saved_list.c_str(), &now) != 0) now = {};
  const bool changed = now.st_ino != saved_list_inode || now.st_mtim.tv_sec != saved_list_mtime.tv_sec ||
                       now.st_mtim.tv_nsec != saved_list_mtime.tv_nsec;
  saved_list_inode = now.st_ino;
  saved_list_mtime = now.st_mtim;
  return changed;
}

void StallMeter::reset() {
  const std::string watched = saved_list;
  *this = StallMeter{};
  saved_list = watched;
  saved_list_changed();
}

double StallMeter::longest_until_now() const {
  return std::max(longest, std::chrono::duration<double>(Clock::now() - left_poll).count());
}

StallMeter &stall_meter() {
  if (meter == nullptr) meter = new StallMeter;
  return *meter;
}

void install_stall_meter() {
  stall_meter();
  if (real_poll != nullptr) return;
  real_poll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, metered_poll);
}

long resident_kb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench
