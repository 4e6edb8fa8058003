// SPDX-License-Identifier: GPL-2.0-or-later
// The API channel against the simulator on Xvfb: a request's round trip next
// to the raw X11 round trip, the wake-ups of an idle channel, and the rate of
// notifications reaching the main loop.
#include "bench/bench_support.h"
#include "bench/raw_x11.h"
#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "channel/wire_framing.h"
#include "contacts/info.h"
#include "plugin/dispatcher.h"

#include <notify.h>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kProfile =
    "[profile]\nhandle=testuser\nFULLNAME=Bench User\n"
    "[user:alice]\nFULLNAME=Alice\nONLINESTATUS=ONLINE\nMOOD_TEXT=" + std::string(1000, 'm') + "\n";

// The commands timed: a one-chunk answer, and an answer of 1,000 characters
// (51 chunks), the size of a group's member list.
const char *const kCommands[] = {"PING", "GET USER alice MOOD_TEXT"};

bench::LoggedInStack &stack() {
  static bench::LoggedInStack *the_stack = bench::start_stack(kProfile).release();
  return *the_stack;
}

// One ClientMessage there, and an answer of one or of 51 ClientMessages back
// (a mean; BM_CommandRoundTrip gives medians of the like-for-like pair).
void BM_RawX11RoundTrip(benchmark::State &state) {
  bench::RawX11Pair pair(stack().services.display());
  for (auto _ : state) pair.round_trip(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RawX11RoundTrip)->Arg(1)->Arg(51)->Unit(benchmark::kMicrosecond)->UseRealTime();

double median_us(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2] * 1e6;
}

// Chunks a numbered message takes on the wire, its number as long as the
// ones the benchmark uses.
int wire_chunks(const std::string &text) {
  return static_cast<int>(skype_wire::split_message("#99999 " + text).size());
}

// A command as a host makes one: sent with a handler, then the main loop run
// until the handler has run and nothing the command left there waits any
// more (its debug lines, and the hand-over of its answer, whichever thread
// read it). False when no value came.
bool request_round_trip(const std::string &command, std::string *value = nullptr) {
  bool done = false;
  bool answered = false;
  const auto handler = [&](const SkypeReply &reply) {
    done = true;
    answered = reply.ok() && !reply.value.empty();
    if (value != nullptr) *value = reply.value;
  };
  if (command.rfind("GET ", 0) == 0)
    skype_query(nullptr, command, handler);
  else
    skype_request(nullptr, command, handler);
  while (!done || skype_main_loop_handoff_backlog() != 0) g_main_context_iteration(nullptr, TRUE);
  return answered;
}

// A numbered command answered by the simulator, through the request API as
// the plugin's own code uses it, and in the same iteration the raw X11 round
// trip of a request and an answer of the same numbers of chunks, so both see
// the same machine load. Figures are medians. rss_growth_kb is what the
// process grew by over the timed iterations, with the test host's record of
// debug lines emptied after each command.
void BM_CommandRoundTrip(benchmark::State &state) {
  stack();
  const std::string command = kCommands[state.range(0)];
  std::string first;
  if (!request_round_trip(command, &first)) state.SkipWithError("no reply");
  bench::drain_main_loop();
  const int request_chunks = wire_chunks(command);
  // The answer as it travels: the echo of a query's words before its value.
  const std::string answer =
      command.rfind("GET ", 0) == 0 ? command.substr(4) + ' ' + first : first;
  const int answer_chunks = wire_chunks(answer);
  bench::RawX11Pair pair(stack().services.display());
  pair.mean_round_trip_seconds(1000, answer_chunks, request_chunks);  // warm up
  for (int i = 0; i < 100; ++i) request_round_trip(command);
  stack().host->clear_events();
  using Clock = std::chrono::steady_clock;
  std::vector<double> request, raw;
  const long resident_before = bench::resident_kb();
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool answered = request_round_trip(command);
    request.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!answered) state.SkipWithError("no reply");
    stack().host->clear_events();  // the host keeps every debug line otherwise
    const auto raw_start = Clock::now();
    pair.round_trip(answer_chunks, request_chunks);
    raw.push_back(std::chrono::duration<double>(Clock::now() - raw_start).count());
  }
  state.counters["rss_growth_kb"] = static_cast<double>(bench::resident_kb() - resident_before);
  state.counters["chunks"] = answer_chunks;
  const double raw_median = median_us(raw);
  state.counters["raw_us"] = raw_median;
  state.counters["request_us"] = median_us(request);
  state.counters["ratio"] = median_us(request) / raw_median;
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Search-results windows the host was asked to open, counted in its UI op.
long results_shown = 0;
void *(*host_searchresults)(PurpleConnection *, const char *, const char *, const char *,
                            PurpleNotifySearchResults *, gpointer) = nullptr;

void *counted_searchresults(PurpleConnection *gc, const char *title, const char *primary,
                            const char *secondary, PurpleNotifySearchResults *results,
                            gpointer user_data) {
  ++results_shown;
  return host_searchresults(gc, title, primary, secondary, results, user_data);
}

// One search as the user makes it in the host: from the prompt's OK until
// the host's search-results UI op has run.
void host_search(PurpleConnection *gc) {
  const long before = results_shown;
  skype_search_users(gc, "nosuchuser");
  while (results_shown == before) g_main_context_iteration(nullptr, TRUE);
}

// A round trip as a host meets it: an account action that asks Skype one
// thing and ends in a host callback. The user search for a name Skype does
// not know is one "SEARCH USERS" and its one answer, and the results window
// the host opens. In the same iterations, the floor: a raw X client sending
// the same command to the same client and waiting for its answer (raw_us,
// the ratio's base), and the raw X11 pair of the same numbers of chunks,
// which leaves the client's own work out too (x11_us). Unlike
// BM_CommandRoundTrip, nothing waits for the debug lines: the host writes
// them when its loop comes to them. Medians.
void BM_HostSearchRoundTrip(benchmark::State &state) {
  stack();
  PurpleConnection *gc = purple_account_get_connection(stack().account);
  PurpleNotifyUiOps *ops = purple_notify_get_ui_ops();
  if (gc == nullptr || ops == nullptr || ops->notify_searchresults == nullptr) {
    state.SkipWithError("no connection or no search-results window");
    return;
  }
  if (ops->notify_searchresults != counted_searchresults) {
    host_searchresults = ops->notify_searchresults;
    ops->notify_searchresults = counted_searchresults;
  }
  std::string answer;
  if (!request_round_trip("SEARCH USERS nosuchuser", &answer)) answer.clear();
  const int request_chunks = wire_chunks("SEARCH USERS nosuchuser");
  const int answer_chunks = wire_chunks(answer.empty() ? "USERS " : answer);
  bench::RawX11Pair pair(stack().services.display());
  pair.mean_round_trip_seconds(1000, answer_chunks, request_chunks);  // warm up
  bench::RawSkypeClient raw_client(stack().services.display());
  for (int i = 0; i < 100; ++i) raw_client.round_trip("SEARCH USERS nosuchuser");
  for (int i = 0; i < 100; ++i) host_search(gc);
  purple_notify_close_with_handle(gc);
  bench::drain_main_loop();
  stack().host->clear_events();
  using Clock = std::chrono::steady_clock;
  std::vector<double> host, raw, x11;
  for (auto _ : state) {
    const auto start = Clock::now();
    host_search(gc);
    host.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // The window closed and the host's records emptied outside the timing.
    purple_notify_close_with_handle(gc);
    bench::drain_main_loop();
    stack().host->clear_events();
    const auto raw_start = Clock::now();
    raw_client.round_trip("SEARCH USERS nosuchuser");
    raw.push_back(std::chrono::duration<double>(Clock::now() - raw_start).count());
    const auto x11_start = Clock::now();
    pair.round_trip(answer_chunks, request_chunks);
    x11.push_back(std::chrono::duration<double>(Clock::now() - x11_start).count());
  }
  // The simulator sends to whoever spoke last: the plugin again, for the
  // benchmarks after this one.
  host_search(gc);
  purple_notify_close_with_handle(gc);
  bench::drain_main_loop();
  const double raw_median = median_us(raw);
  state.counters["raw_us"] = raw_median;
  state.counters["x11_us"] = median_us(x11);
  state.counters["host_us"] = median_us(host);
  state.counters["ratio"] = median_us(host) / raw_median;
}
BENCHMARK(BM_HostSearchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Voluntary context switches of this process's threads, by thread name.
struct Switches {
  long channel = 0;  // the channel's I/O thread
  long other = 0;    // every other thread, the main thread included
};

Switches read_switches() {
  Switches total;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return total;
  while (const dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
      const long count = std::atol(line.c_str() + line.find(':') + 1);
      (name == "skype-x11-io" ? total.channel : total.other) += count;
    }
  }
  closedir(tasks);
  return total;
}

long keepalive_pings() {
  const auto &lines = stack().host->debug_lines("skype");
  return std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
    return line.rfind("Sending: '#", 0) == 0 && line.find(" PING'") != std::string::npos;
  });
}

// A connected channel with nothing to do, for ten seconds of the main loop.
void BM_IdleChannelWakeups(benchmark::State &state) {
  stack();
  bench::drain_main_loop();
  for (auto _ : state) {
    const auto pings_before = keepalive_pings();
    const Switches before = read_switches();
    stack().host->iterate(10000);
    const Switches after = read_switches();
    state.counters["channel_thread_per_s"] = (after.channel - before.channel) / 10.0;
    state.counters["other_threads_per_s"] = (after.other - before.other) / 10.0;
    // libpurple's own keep-alive ("PING" every 30 seconds) may fall in the window.
    state.counters["keepalive_pings"] = static_cast<double>(keepalive_pings() - pings_before);
  }
}
BENCHMARK(BM_IdleChannelWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Notifications from the simulator as fast as it can send them, counted on
// the main loop in place of the dispatcher; none may be lost or reordered.
long received = 0;
bool in_order = true;

gboolean count_notification(gpointer message) {
  GCharPtr text(static_cast<gchar *>(message));
  // The login's own notifications may still come in when this runs first.
  if (!g_str_has_prefix(text.get(), "FLOODTEST ")) return FALSE;
  const long number = std::atol(text.get() + sizeof("FLOODTEST"));
  if (number != received + 1) in_order = false;
  ++received;
  return FALSE;
}

void BM_NotificationThroughput(benchmark::State &state) {
  stack();
  const long count = state.range(0);
  skype_set_notification_handler(count_notification);
  for (auto _ : state) {
    received = 0;
    in_order = true;
    stack().services.sim().flood(static_cast<int>(count), "FLOODTEST");
    if (!stack().host->run_until([&] { return received >= count; }, 60000))
      state.SkipWithError("notifications were lost");
    if (!in_order) state.SkipWithError("notifications came out of order");
  }
  skype_set_notification_handler(skype_handle_received_message);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_NotificationThroughput)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
