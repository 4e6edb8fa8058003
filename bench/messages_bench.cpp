// Incoming messages per second, from the simulator into conversations: a
// burst of messages of a dialog and of a group chat, already announced by
// the client, shown by the main loop. Each message costs waiting queries, so
// the time is set against queries times the raw X11 round trip of this run.
#include "bench/bench_support.h"
#include "bench/raw_x11.h"
#include "sim/control_client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

constexpr int kMessages = 2000;
constexpr const char *kDialog = "#alice/$testuser;d1";
constexpr const char *kGroup = "#testuser/$g1";
// Message ids: the dialog's from 1, the group chat's from 100001.
constexpr int kGroupFirstId = 100001;

std::string profile() {
  std::string text =
      "[profile]\nhandle=testuser\n[user:alice]\nONLINESTATUS=ONLINE\n[user:bob]\n"
      "[chat:#alice/$testuser;d1]\nMEMBERS=alice testuser\nSTATUS=DIALOG\n"
      "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Bench\n";
  for (int i = 0; i < kMessages; ++i) {
    for (const auto &[first, chat] : {std::pair{1, kDialog}, std::pair{kGroupFirstId, kGroup}}) {
      text += "[message:" + std::to_string(first + i) + "]\nCHATNAME=" + chat +
              "\nFROM_HANDLE=alice\nBODY=message number " + std::to_string(i) +
              "\nTIMESTAMP=1500000000\nSTATUS=READ\n";
    }
  }
  return text;
}

bench::LoggedInStack &stack() {
  static bench::LoggedInStack *the_stack = bench::start_stack(profile()).release();
  return *the_stack;
}

long count_starting(const std::vector<std::string> &lines, const std::string &prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
}

void run_burst(benchmark::State &state, int first_id) {
  bench::LoggedInStack &s = stack();
  s.host->iterate(500);  // the login's own traffic
  bench::RawX11Pair pair(s.services.display());
  const double raw = pair.mean_round_trip_seconds(3000);
  sim::ControlClient control(s.services.control_socket());
  for (auto _ : state) {
    // The client announces the whole burst before the main loop runs again.
    for (int i = 0; i < kMessages; ++i)
      control.inject("CHATMESSAGE " + std::to_string(first_id + i) + " STATUS RECEIVED");
    s.host->clear_events();
    const auto start = std::chrono::steady_clock::now();
    const bool shown = s.host->run_until(
        [&] { return s.host->texts("message").size() >= static_cast<std::size_t>(kMessages); },
        600000);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!shown) {
      state.SkipWithError("not every message was shown");
      break;
    }
    s.host->iterate(200);  // the last debug lines
    const auto &lines = s.host->debug_lines("skype");
    const double queries = static_cast<double>(count_starting(lines, "Sending: '#"));
    state.SetIterationTime(elapsed.count());
    state.counters["messages_per_s"] = kMessages / elapsed.count();
    state.counters["queries_per_msg"] = queries / kMessages;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["ratio"] = elapsed.count() / (queries * raw);
  }
}

void BM_DialogMessages(benchmark::State &state) { run_burst(state, 1); }
void BM_GroupChatMessages(benchmark::State &state) { run_burst(state, kGroupFirstId); }
// One run each: a message is shown once, a second run would find it shown.
BENCHMARK(BM_DialogMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupChatMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
