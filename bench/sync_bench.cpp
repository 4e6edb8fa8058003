// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy list synchronisation of 1,000 friends in 10 groups, and the
// frozen time of the host with a client that stops answering.
//
// The synchronisation is timed two ways in the same run, each from an empty
// buddy list: one query after another, each sent from the answer to the one
// before (the order of the queries before the waves: the group search per new
// buddy, then each friend's refresh), and in waves. Figures are medians of the runs; the longest stall
// is the longest stretch the main loop spent outside its poll. The serial
// floor is what the same answers, of the same sizes, take one after another
// between two bare X clients.
#include "bench/bench_support.h"
#include "bench/raw_x11.h"
#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "contacts/buddies.h"
#include "contacts/groups.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFriends = 1000;
constexpr int kGroups = 10;
constexpr int kRuns = 5;
// A group's member list of 100 names is about 1,000 characters: 51 chunks.
constexpr int kLongAnswerChunks = 51;

std::string profile() {
  return "[profile]\nhandle=testuser\nFULLNAME=Bench User\n[generate]\nfriends=" +
         std::to_string(kFriends) + "\ngroups=" + std::to_string(kGroups) + "\n";
}

bench::StallMeter *meter = &bench::stall_meter();
using bench::install_stall_meter;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void clear_buddy_list() {
  while (PurpleBlistNode *group = purple_blist_get_root()) {
    while (PurpleBlistNode *contact = purple_blist_node_get_first_child(group)) {
      while (PurpleBlistNode *buddy = purple_blist_node_get_first_child(contact))
        purple_blist_remove_buddy(reinterpret_cast<PurpleBuddy *>(buddy));
      if (purple_blist_node_get_first_child(group) == contact)
        purple_blist_remove_contact(reinterpret_cast<PurpleContact *>(contact));
    }
    purple_blist_remove_group(reinterpret_cast<PurpleGroup *>(group));
  }
}

// One query after another, as before the waves: the friend list, then for
// every new buddy the group search and the group's name, then its status,
// alias, idle and icon, the next buddy's search starting once a buddy is
// placed.
struct OneByOne {
  PurpleAccount *acct = nullptr;
  GStrvPtr names;
  gchar **next = nullptr;
  bool done = false;
};

void place_next(OneByOne &run) {
  while (*run.next != nullptr && **run.next == '\0') ++run.next;
  if (*run.next == nullptr) {
    run.done = true;
    return;
  }
  const std::string name = *run.next++;
  skype_group_for_new_buddy_then(purple_account_get_connection(run.acct), name,
                                 [&run, name](const std::string &group) {
                                   PurpleBuddy *buddy = purple_buddy_new(run.acct, name.c_str(), nullptr);
                                   purple_blist_add_buddy(
                                       buddy, nullptr,
                                       skype_blist_group(group.empty() ? "Skype" : group.c_str()),
                                       nullptr);
                                   skype_refresh_buddy(buddy);
                                   place_next(run);
                                 });
}

gboolean one_by_one_sync_cb(gpointer run_pointer) {
  auto *run = static_cast<OneByOne *>(run_pointer);
  skype_request(run, "SEARCH FRIENDS", [run](const SkypeReply &reply) {
    run->names = skype_split_reply_list(reply.ok() ? reply.value.c_str() : nullptr);
    if (!run->names) {
      run->done = true;
      return;
    }
    run->next = run->names.get();
    place_next(*run);
  });
  return FALSE;
}

struct SyncFigures {
  double seconds = 0;
  double longest_stall = 0;
  double serial_floor = 0;
  long waiting_queries = 0;
  long buddies = 0;
};

// Runs the main loop until `done`, timing from now; the loop is drained
// before and after, outside the timed region.
template <typename Done>
SyncFigures timed_sync(bench::LoggedInStack &stack, Done done, double raw, double raw_long) {
  SyncFigures figures;
  const auto start = Clock::now();
  meter->reset();
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  const auto end = Clock::now();
  figures.seconds = std::chrono::duration<double>(end - start).count();
  // The stretch of the last callback, which no poll follows yet.
  figures.longest_stall =
      std::max(meter->longest, std::chrono::duration<double>(end - meter->left_poll).count());
  bench::drain_main_loop();
  stack.host->iterate(200);  // the debug lines of the run

  const std::string received = "Received: #";
  for (const std::string &line : stack.host->debug_lines("skype")) {
    if (line.rfind("Sending: '#", 0) == 0) ++figures.waiting_queries;
    if (line.rfind(received, 0) != 0) continue;
    const std::size_t text_length = line.size() - (received.size() - 1) - 1;  // "\n"
    const std::size_t chunks = (text_length + 1 + 19) / 20;  // with its zero, 20 bytes each
    figures.serial_floor +=
        raw + (raw_long - raw) * static_cast<double>(chunks - 1) / (kLongAnswerChunks - 1);
  }
  GSList *buddies = purple_find_buddies(stack.account, nullptr);
  figures.buddies = g_slist_length(buddies);
  g_slist_free(buddies);
  return figures;
}

// One logged-in stack for all benchmarks: libpurple's core lives once per process.
bench::LoggedInStack &shared_stack() {
  static bench::LoggedInStack *the_stack = [] {
    bench::LoggedInStack *stack = bench::start_stack(profile()).release();
    install_stall_meter();
    stack->host->run_until([] { return !skype_buddy_sync_active(); }, 120000);
    return stack;
  }();
  return *the_stack;
}

void BM_SyncOneByOneAndInWaves(benchmark::State &state) {
  bench::LoggedInStack *stack = &shared_stack();
  PurpleAccount *acct = stack->account;
  if (!purple_account_is_connected(acct)) {
    state.SkipWithError("the account is not connected");
    return;
  }
  bench::RawX11Pair pair(stack->services.display());
  const double raw = pair.mean_round_trip_seconds(3000);
  const double raw_long = pair.mean_round_trip_seconds(500, kLongAnswerChunks);

  skype_buddy_sync_set_wave_size(static_cast<std::size_t>(state.range(0)));
  std::vector<SyncFigures> old_runs, new_runs;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      clear_buddy_list();
      bench::drain_main_loop();
      stack->host->clear_events();
      OneByOne one_by_one;
      one_by_one.acct = acct;
      g_timeout_add(0, one_by_one_sync_cb, &one_by_one);
      old_runs.push_back(timed_sync(*stack, [&] { return one_by_one.done; }, raw, raw_long));
      skype_requests_cancel_owner(&one_by_one);

      clear_buddy_list();
      bench::drain_main_loop();
      stack->host->clear_events();
      g_timeout_add(0, [](gpointer a) -> gboolean { return skype_set_buddies(a); }, acct);
      bool started = false;
      new_runs.push_back(timed_sync(*stack, [&] {
        const bool active = skype_buddy_sync_active();
        started = started || active;
        return started && !active;
      }, raw, raw_long));
    }
    state.SetIterationTime(median([&] {
      std::vector<double> v;
      for (const SyncFigures &f : new_runs) v.push_back(f.seconds);
      return v;
    }()));
  }
  auto med = [](const std::vector<SyncFigures> &runs, double SyncFigures::*field) {
    std::vector<double> v;
    for (const SyncFigures &f : runs) v.push_back(f.*field);
    return median(v);
  };
  auto longest = [](const std::vector<SyncFigures> &runs) {
    double m = 0;
    for (const SyncFigures &f : runs) m = std::max(m, f.longest_stall);
    return m;
  };
  const double old_s = med(old_runs, &SyncFigures::seconds);
  const double new_s = med(new_runs, &SyncFigures::seconds);
  state.counters["old_s"] = old_s;
  state.counters["waves_s"] = new_s;
  state.counters["speedup"] = old_s / new_s;
  state.counters["old_stall_ms"] = longest(old_runs) * 1e3;
  state.counters["waves_stall_ms"] = longest(new_runs) * 1e3;
  state.counters["waves_stall_med_ms"] = med(new_runs, &SyncFigures::longest_stall) * 1e3;
  state.counters["old_queries"] = static_cast<double>(old_runs.back().waiting_queries);
  state.counters["waves_queries"] = static_cast<double>(new_runs.back().waiting_queries);
  state.counters["old_vs_floor"] = old_s / med(old_runs, &SyncFigures::serial_floor);
  state.counters["waves_vs_floor"] = new_s / med(new_runs, &SyncFigures::serial_floor);
  state.counters["buddies"] = static_cast<double>(new_runs.back().buddies);
  state.counters["raw_us"] = raw * 1e6;
  state.counters["raw51_us"] = raw_long * 1e6;
  skype_buddy_sync_set_wave_size(0);
}
// The argument is the number of friends refreshed at once; 256 is the plugin's.
BENCHMARK(BM_SyncOneByOneAndInWaves)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A connected account whose client stops answering, over 75 s: libpurple's
// keep-alive, the logout and reconnects as bitlbee makes them (after 5 s,
// then three times longer each time). The frozen time is the sum of the
// main-loop stalls longer than 50 ms.
void BM_SilentClientFrozenTime(benchmark::State &state) {
  bench::LoggedInStack *stack = &shared_stack();
  PurpleAccount *acct = stack->account;
  for (auto _ : state) {
    bench::drain_main_loop();
    stack->host->clear_events();
    stack->services.sim().mute(true);
    meter->reset();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(75);
    int reconnects = 0;
    double next_delay = 5;
    Clock::time_point reconnect_at = Clock::time_point::max();
    while (Clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      if (purple_account_is_disconnected(acct) && reconnect_at == Clock::time_point::max()) {
        reconnect_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(next_delay));
        next_delay *= 3;
      }
      if (Clock::now() >= reconnect_at) {
        reconnect_at = Clock::time_point::max();
        ++reconnects;
        stack->host->connect(acct);
      }
      g_usleep(1000);
    }
    state.SetIterationTime(meter->frozen_over_50ms);
    state.counters["frozen_s"] = meter->frozen_over_50ms;
    state.counters["longest_stall_s"] = meter->longest;
    state.counters["reconnects"] = reconnects;
    state.counters["conn_errors"] = static_cast<double>(stack->host->texts("conn_error").size());
    stack->services.sim().mute(false);
  }
}
BENCHMARK(BM_SilentClientFrozenTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
