// Login to a complete buddy list of 1,000 friends in 10 groups. The
// synchronisation waits for one query after another on the main loop, so its
// time is set against queries times the raw X11 round trip of this run.
#include "bench/bench_support.h"
#include "bench/raw_x11.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

constexpr int kFriends = 1000;
constexpr int kGroups = 10;
// A group's member list of 100 names is about 1,000 characters: 51 chunks.
constexpr int kLongAnswerChunks = 51;

std::string profile() {
  return "[profile]\nhandle=testuser\nFULLNAME=Bench User\n[generate]\nfriends=" +
         std::to_string(kFriends) + "\ngroups=" + std::to_string(kGroups) + "\n";
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

long count_lines(const std::vector<std::string> &lines, const std::string &prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string &line) { return starts_with(line, prefix); });
}

void BM_LoginToFullBuddyList(benchmark::State &state) {
  auto stack = bench::start_stack(profile(), /*log_in=*/false);
  bench::RawX11Pair pair(stack->services.display());
  const double raw = pair.mean_round_trip_seconds(3000);
  const double raw_long = pair.mean_round_trip_seconds(500, kLongAnswerChunks);
  // The raw round trip for an answer of `chunks` ClientMessages, interpolated.
  auto raw_for = [&](std::size_t chunks) {
    return raw + (raw_long - raw) * static_cast<double>(chunks - 1) / (kLongAnswerChunks - 1);
  };
  const std::string done = "Friends Count: " + std::to_string(kFriends) + "\n";

  for (auto _ : state) {
    stack->host->clear_events();
    const auto start = std::chrono::steady_clock::now();
    if (!bench::log_in(*stack, 120000)) {
      state.SkipWithError("the account did not connect");
      break;
    }
    const bool synced = stack->host->run_until(
        [&] {
          const auto lines = stack->host->debug_lines("skype");
          return std::find(lines.begin(), lines.end(), done) != lines.end();
        },
        600000);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!synced) {
      state.SkipWithError("the buddy list was not synchronised");
      break;
    }
    const auto all = stack->host->debug_lines("skype");
    const long waiting = count_lines(all, "Sending: '#");
    const long commands = count_lines(all, "Sending: '");
    // What the same answers would take between two bare X clients: each
    // answer's text and its terminating zero, in chunks of 20 bytes.
    double same_sizes_floor = 0;
    const std::string received = "Received: #";
    for (const std::string &line : all) {
      if (!starts_with(line, received)) continue;
      const std::size_t text_length = line.size() - (received.size() - 1) - 1;  // "\n"
      same_sizes_floor += raw_for((text_length + 1 + 19) / 20);
    }
    GSList *buddies = purple_find_buddies(stack->account, nullptr);
    const long buddy_count = g_slist_length(buddies);
    g_slist_free(buddies);

    state.SetIterationTime(elapsed.count());
    state.counters["sync_s"] = elapsed.count();
    state.counters["waiting_queries"] = static_cast<double>(waiting);
    state.counters["all_commands"] = static_cast<double>(commands);
    state.counters["buddies"] = static_cast<double>(buddy_count);
    state.counters["raw_us"] = raw * 1e6;
    state.counters["raw51_us"] = raw_long * 1e6;
    state.counters["ratio"] = elapsed.count() / (static_cast<double>(waiting) * raw);
    state.counters["ratio_same_sizes"] = elapsed.count() / same_sizes_floor;
    stack->host->disconnect(stack->account);
    stack->host->run_until([&] { return !purple_account_is_connected(stack->account); }, 30000);
  }
}
BENCHMARK(BM_LoginToFullBuddyList)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
