// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy list of a whole login, as a user meets it: the account connects
// to a client with N friends in N/100 groups, first with an empty buddy list,
// then, after a logout, again with the list the first login left (a host's
// saved list), then twice more through a new account object each time, as
// bitlbee logs in (the objects are not in libpurple's account list, and each
// earlier one is dropped with its buddies). One process per size, so the
// memory figure is this size's.
//
//   login_bench <friends>
//
// For each login it prints the seconds from the connect until every friend
// is in the list (listed_s) and until the synchronisation ended (synced_s),
// the longest stretch the main loop spent outside its poll meanwhile
// (stall_ms), and after the first login the resident memory the process grew
// by, per buddy (kb_per_buddy), and the main-loop callbacks that took
// longest (slowest: the function, its longest call, its calls over 20 ms).
// For each login also the save requests libpurple's buddy list got
// (saves) and the rewrites of blist.xml they caused (rewrites), counted
// until 6 s after the last request, as libpurple writes 5 s after one; for
// the logins through new objects the buddies in the whole list and the
// resident memory the login grew the process by (grew_kb).
// The host's record of events is emptied as
// it grows, so it does not count.
#include "bench/bench_support.h"
#include "contacts/buddies.h"

#include <blist.h>
#include <glib.h>
#include <signals.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string profile(int friends) {
  return "[profile]\nhandle=testuser\nFULLNAME=Bench User\n[generate]\nfriends=" +
         std::to_string(friends) + "\ngroups=" + std::to_string(std::max(1, friends / 100)) + "\n";
}

long buddies_added = 0;

void count_added_buddy(PurpleBlistNode * /*node*/) { ++buddies_added; }

long buddy_count(PurpleAccount *acct) {
  GSList *buddies = purple_find_buddies(acct, nullptr);
  const long count = g_slist_length(buddies);
  g_slist_free(buddies);
  return count;
}

long all_buddies() {
  long count = 0;
  for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
       node = purple_blist_node_next(node, TRUE))
    if (PURPLE_BLIST_NODE_IS_BUDDY(node)) ++count;
  return count;
}

struct LoginFigures {
  long saves = 0;
  long rewrites = 0;
  double listed = -1;
  double synced = -1;
  double stall = 0;
  double stall_in_list_saves = 0;
  double stall_outside_list_saves = 0;
  std::string slowest;  // the slowest main-loop callbacks
};

// Runs the main loop until 6 s passed after the last save request: libpurple
// rewrites blist.xml 5 s after the first request that finds no rewrite due.
void await_rewrites(bench::LoggedInStack &stack) {
  const long &saves = bench::blist_save_requests();
  long seen = saves;
  auto last_request = Clock::now();
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() - last_request < std::chrono::seconds(6) && Clock::now() < limit) {
    g_main_context_iteration(nullptr, FALSE);
    if (saves != seen) {
      seen = saves;
      last_request = Clock::now();
    }
    if (stack.host->events().size() > 10000) stack.host->clear_events();
    g_usleep(1000);
  }
}

// Logs out; prints how long libpurple took and what it had saved.
void log_out(bench::LoggedInStack &stack, const char *after) {
  bench::blist_save_requests() = 0;
  bench::stall_meter().reset();
  const auto start = Clock::now();
  stack.host->disconnect(stack.account);
  stack.host->run_until([&] { return purple_account_is_disconnected(stack.account); }, 30000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  await_rewrites(stack);
  std::printf("%-10s logout_s=%.3f saves=%ld rewrites=%ld stall_in_saves_ms=%.1f\n", after, seconds,
              bench::blist_save_requests(), bench::stall_meter().list_rewrites,
              bench::stall_meter().longest_in_list_saves * 1e3);
}

// Connects and runs the main loop until the synchronisation ended; -1 for a
// figure that was never reached within the time.
LoginFigures timed_login(bench::LoggedInStack &stack, long friends) {
  LoginFigures figures;
  bench::StallMeter &meter = bench::stall_meter();
  const long listed_before = buddy_count(stack.account);
  buddies_added = 0;
  const auto start = Clock::now();
  meter.reset();
  bench::callback_meter().reset();
  long &saves = bench::blist_save_requests();
  saves = 0;
  stack.host->connect(stack.account);
  bool started = false;
  const auto give_up = start + std::chrono::minutes(5);
  while (Clock::now() < give_up) {
    g_main_context_iteration(nullptr, TRUE);
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    const bool active = skype_buddy_sync_active();
    started = started || active;
    if (figures.listed < 0 && listed_before + buddies_added >= friends) figures.listed = seconds;
    if (started && !active) {
      figures.synced = seconds;
      break;
    }
    // The benchmark's own bookkeeping is no stall of the host's.
    if (stack.host->events().size() > 10000) stack.host->clear_events();
    meter.exclude_since(now);
  }
  figures.stall = meter.longest_until_now();
  figures.stall_in_list_saves = meter.longest_in_list_saves;
  figures.stall_outside_list_saves =
      std::max(meter.longest_outside_list_saves,
               std::chrono::duration<double>(Clock::now() - meter.left_poll).count());
  figures.slowest = bench::callback_meter().slowest(3);
  // The rewrites the login's changes cause, the last one 5 s after them.
  await_rewrites(stack);
  figures.stall_in_list_saves = std::max(figures.stall_in_list_saves, meter.longest_in_list_saves);
  figures.saves = saves;
  figures.rewrites = meter.list_rewrites;
  return figures;
}

void print(const char *login, const LoginFigures &f) {
  std::printf("%-10s listed_s=%.3f synced_s=%.3f stall_ms=%.1f stall_outside_saves_ms=%.1f "
              "stall_in_saves_ms=%.1f\n",
              login, f.listed, f.synced, f.stall * 1e3, f.stall_outside_list_saves * 1e3,
              f.stall_in_list_saves * 1e3);
  std::printf("%-10s saves=%ld rewrites=%ld\n", "", f.saves, f.rewrites);
  std::printf("%-10s slowest: %s\n", "", f.slowest.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  const int friends = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (friends <= 0) {
    std::fprintf(stderr, "usage: login_bench <friends>\n");
    return 2;
  }
  auto stack = bench::start_stack(profile(friends), false);
  // As bitlbee makes them: not in libpurple's account list (libpurple hands
  // out the listed account of the same name instead of a new one).
  purple_accounts_remove(stack->account);
  stack->account = stack->host->new_account("testuser", false);
  bench::install_stall_meter();
  bench::install_save_counter();
  bench::install_callback_meter();
  bench::stall_meter().saved_list = stack->host->user_dir() + "/blist.xml";
  purple_signal_connect(purple_blist_get_handle(), "buddy-added", &buddies_added,
                        PURPLE_CALLBACK(count_added_buddy), nullptr);
  bench::drain_main_loop();
  stack->host->clear_events();
  malloc_trim(0);
  const long resident_before = bench::resident_kb();

  const LoginFigures first = timed_login(*stack, friends);
  bench::drain_main_loop();
  stack->host->clear_events();
  malloc_trim(0);
  const long buddies = buddy_count(stack->account);
  const double kb_per_buddy =
      buddies > 0 ? static_cast<double>(bench::resident_kb() - resident_before) / buddies : 0;

  std::printf("friends=%d buddies=%ld kb_per_buddy=%.2f\n", friends, buddies, kb_per_buddy);
  print("first", first);
  log_out(*stack, "first");
  bench::drain_main_loop();
  stack->host->clear_events();
  const LoginFigures saved = timed_login(*stack, friends);
  print("saved_list", saved);
  std::fflush(stdout);
  bool ended = first.synced >= 0 && saved.synced >= 0;
  for (int relogin = 1; relogin <= 2; ++relogin) {
    log_out(*stack, relogin == 1 ? "saved_list" : "new_obj_1");
    bench::drain_main_loop();
    stack->host->clear_events();
    malloc_trim(0);
    const long resident = bench::resident_kb();
    stack->account = stack->host->new_account("testuser", false);
    const LoginFigures again = timed_login(*stack, friends);
    bench::drain_main_loop();
    stack->host->clear_events();
    malloc_trim(0);
    ended = ended && again.synced >= 0;
    const std::string name = "new_obj_" + std::to_string(relogin);
    std::printf("%-10s buddies_in_list=%ld grew_kb=%ld\n", name.c_str(), all_buddies(),
                bench::resident_kb() - resident);
    print(name.c_str(), again);
    std::fflush(stdout);
  }
  // libpurple's core is not torn down: the process ends here.
  std::_Exit(ended ? 0 : 1);
}
