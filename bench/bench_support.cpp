// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/bench_support.h"

#include <blist.h>
#include <eventloop.h>
#include <glib.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // With FALSE the call returns at once when nothing is ready, which ends the loop; timers not yet
  // due stay pending.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace bench

namespace bench {
namespace {

StallMeter *meter = nullptr;  // never freed: no destructor at exit
GPollFunc real_poll = nullptr;

// GLib calls this each time the default context is about to wait, so the time since the last
// return is what the loop spent on its callbacks. Leaving at 10.00 s and entering at 10.08 s gives
// a stretch of 0.08, which goes whole into frozen_over_50ms.
gint metered_poll(GPollFD *fds, guint nfds, gint timeout) {
  const double stretch =
      std::chrono::duration<double>(StallMeter::Clock::now() - meter->left_poll).count();
  meter->longest = std::max(meter->longest, stretch);
  if (stretch > 0.05) meter->frozen_over_50ms += stretch;
  // Asked once per stretch, because the call overwrites the remembered stamp and a second one
  // would answer false.
  if (meter->saved_list_changed()) {
    ++meter->list_rewrites;
    meter->longest_in_list_saves = std::max(meter->longest_in_list_saves, stretch);
  } else {
    meter->longest_outside_list_saves = std::max(meter->longest_outside_list_saves, stretch);
  }
  const gint result = real_poll(fds, nfds, timeout);
  // Taken after the real poll returns, so idle waiting counts towards no stretch.
  meter->left_poll = StallMeter::Clock::now();
  return result;
}

}  // namespace

bool StallMeter::saved_list_changed() {
  if (saved_list.empty()) return false;
  struct stat now {};
  // A missing file reads as all zeros: its appearing or vanishing counts as a change, its staying
  // away does not.
  if (stat(saved_list.c_str(), &now) != 0) now = {};
  const bool changed = now.st_ino != saved_list_inode || now.st_mtim.tv_sec != saved_list_mtime.tv_sec ||
                       now.st_mtim.tv_nsec != saved_list_mtime.tv_nsec;
  saved_list_inode = now.st_ino;
  saved_list_mtime = now.st_mtim;
  return changed;
}

void StallMeter::reset() {
  // Copied first, since assigning a fresh meter clears the path along with the figures and
  // restarts left_poll at the present time.
  const std::string watched = saved_list;
  *this = StallMeter{};
  saved_list = watched;
  // Called for its side effect: it records the file's present inode and time, so that an earlier
  // write is not counted in the first stretch.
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
  // Creates the meter before metered_poll, which uses the pointer unchecked, can run.
  stall_meter();
  if (real_poll != nullptr) return;
  real_poll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, metered_poll);
}

namespace {
long save_requests = 0;
void (*real_save_node)(PurpleBlistNode *) = nullptr;
void (*real_remove_node)(PurpleBlistNode *) = nullptr;
void counted_save_node(PurpleBlistNode *node) {
  ++save_requests;
  real_save_node(node);
}
void counted_remove_node(PurpleBlistNode *node) {
  ++save_requests;
  real_remove_node(node);
}
}  // namespace

long &blist_save_requests() { return save_requests; }

void install_save_counter() {
  PurpleBlistUiOps *ops = purple_blist_get_ui_ops();
  // Both operations must be present, because the counting functions call the saved pointers
  // without a check.
  if (ops == nullptr || ops->save_node == counted_save_node || ops->save_node == nullptr ||
      ops->remove_node == nullptr)
    return;
  // The table is changed in place, so the originals have to be saved before the two assignments
  // below.
  real_save_node = ops->save_node;
  real_remove_node = ops->remove_node;
  ops->save_node = counted_save_node;
  ops->remove_node = counted_remove_node;
}

long resident_kb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  // The second field of statm counts pages: 2500 resident pages of 4096 bytes give 2500 * 4 =
  // 10000 KiB. An unreadable file gives 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench

namespace bench {
namespace {

CallbackMeter *callbacks = nullptr;  // never freed: no destructor at exit
PurpleEventLoopUiOps host_ops{};
// Registered with libpurple by address, so it has to outlive the install call.
PurpleEventLoopUiOps metered_ops{};

// Carries the caller's function and data through the single pointer GLib hands to a callback.
struct MeteredTimeout {
  GSourceFunc function;
  gpointer data;
};
struct MeteredInput {
  PurpleInputFunction function;
  gpointer data;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

gboolean metered_timeout_cb(gpointer pointer) {
  auto *timeout = static_cast<MeteredTimeout *>(pointer);
  const auto start = std::chrono::steady_clock::now();
  const gboolean again = timeout->function(timeout->data);
  // The record is still valid here even if the function removed its own timeout, as GLib holds the
  // callback data until the dispatch is over.
  callbacks->measured(reinterpret_cast<const void *>(timeout->function), seconds_since(start));
  return again;
}

// GLib runs this when the timeout goes away, whether its function returned FALSE or the source was
// removed.
void free_metered_timeout(gpointer pointer) { delete static_cast<MeteredTimeout *>(pointer); }

// Safe from any thread, as the host's g_timeout_add is.
guint metered_timeout_add(guint interval, GSourceFunc function, gpointer data) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, interval, metered_timeout_cb,
                            new MeteredTimeout{function, data}, free_metered_timeout);
}

guint metered_timeout_add_seconds(guint interval, GSourceFunc function, gpointer data) {
  return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, interval, metered_timeout_cb,
                                    new MeteredTimeout{function, data}, free_metered_timeout);
}

void metered_input_cb(gpointer pointer, gint fd, PurpleInputCondition condition) {
  auto *input = static_cast<MeteredInput *>(pointer);
  const auto start = std::chrono::steady_clock::now();
  input->function(input->data, fd, condition);
  callbacks->measured(reinterpret_cast<const void *>(input->function), seconds_since(start));
}

// The record of a watch is kept after its removal: a process has few watches.
guint metered_input_add(int fd, PurpleInputCondition condition, PurpleInputFunction function,
                        gpointer data) {
  // Added through the host's own operation, so the id returned is one that the host's
  // input_remove, left in the table, knows.
  return host_ops.input_add(fd, condition, metered_input_cb, new MeteredInput{function, data});
}

std::string demangled(const char *symbol) {
  int status = 0;
  char *name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : symbol;
  // The demangler allocates its result with malloc; after a failure the pointer is null and the
  // raw symbol is kept.
  std::free(name);
  return text;
}

// The function's name: its dynamic symbol, else, in the benchmark's own
// program, the symbol table's through addr2line (functions local to a file
// have no dynamic symbol), else its object and offset (a function of
// libpurple's own, such as the timer that rewrites blist.xml).
std::string function_name(const void *function) {
  Dl_info info{};
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return "?";
  // dladdr offers the nearest symbol below an address, so only an exact match may name the
  // function.
  if (info.dli_sname != nullptr && info.dli_saddr == function) return demangled(info.dli_sname);
  char offset[32];
  // The distance from the load address, so a function 0x1a40 bytes into libexample.so reads
  // "libexample.so+0x1a40".
  std::snprintf(offset, sizeof offset, "0x%zx",
                static_cast<std::size_t>(static_cast<const char *>(function) -
                                         static_cast<const char *>(info.dli_fbase)));
  const char *base = std::strrchr(info.dli_fname, '/');
  const std::string where = std::string(base != nullptr ? base + 1 : info.dli_fname) + "+" + offset;
  Dl_info program{};
  if (dladdr(reinterpret_cast<const void *>(&function_name), &program) == 0 ||
      program.dli_fbase != info.dli_fbase)
    return where;  // a stripped library: addr2line would name the nearest exported symbol
  gchar *output = nullptr;
  gchar *argv[] = {const_cast<gchar *>("addr2line"), const_cast<gchar *>("-f"),
                   const_cast<gchar *>("-C"),        const_cast<gchar *>("-e"),
                   const_cast<gchar *>(info.dli_fname), offset, nullptr};
  std::string name;
  if (g_spawn_sync(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &output, nullptr, nullptr, nullptr) &&
      output != nullptr) {
    name = output;
    // With -f the function's name comes on the first line and the source position after it.
    name = name.substr(0, name.find('\n'));
  }
  g_free(output);
  return name.empty() || name == "??" ? where : name;
}

}  // namespace

void CallbackMeter::measured(const void *function, double seconds) {
  auto found = std::find_if(records.begin(), records.end(),
                            [function](const Record &r) { return r.function == function; });
  // insert() returns a fresh iterator, needed because growing the vector invalidates the old one.
  if (found == records.end()) found = records.insert(records.end(), Record{function});
  found->longest = std::max(found->longest, seconds);
  // Calls of 5, 30 and 25 ms leave a longest of 30 ms and a count of 2.
  if (seconds > 0.02) ++found->over_20ms;
}

std::string CallbackMeter::slowest(std::size_t count) const {
  // Sorts a copy, leaving the stored records as they were.
  std::vector<Record> sorted = records;
  std::sort(sorted.begin(), sorted.end(),
            [](const Record &a, const Record &b) { return a.longest > b.longest; });
  std::string text;
  for (std::size_t i = 0; i < sorted.size() && i < count; ++i) {
    char figures[64];
    std::snprintf(figures, sizeof figures, " %.1f ms (%ld over 20 ms)", sorted[i].longest * 1e3,
                  sorted[i].over_20ms);
    // Names are looked up only here and only for the functions printed, since a lookup may start a
    // process and would distort the timings.
    text += (i == 0 ? "" : "; ") + function_name(sorted[i].function) + figures;
  }
  return text;
}

CallbackMeter &callback_meter() {
  if (callbacks == nullptr) callbacks = new CallbackMeter;
  return *callbacks;
}

void install_callback_meter() {
  callback_meter();
  PurpleEventLoopUiOps *ops = purple_eventloop_get_ui_ops();
  if (ops == nullptr || ops == &metered_ops) return;
  host_ops = *ops;
  metered_ops = host_ops;
  metered_ops.timeout_add = metered_timeout_add;
  // Left null when the host has none; libpurple then falls back to timeout_add, which is metered
  // too.
  if (host_ops.timeout_add_seconds != nullptr) metered_ops.timeout_add_seconds = metered_timeout_add_seconds;
  metered_ops.input_add = metered_input_add;
  purple_eventloop_set_ui_ops(&metered_ops);
}

}  // namespace bench
