// SPDX-License-Identifier: GPL-2.0-or-later
// Incoming messages per second, from the simulator into conversations: a
// burst of messages of a dialog and of a group chat, already announced by
// the client, shown by the main loop. Each message costs one wave of queries
// sent together, so the time is set against as many raw X11 waves of the
// same shape (as many requests, each of the mean request and answer sizes
// seen in the burst, sent together before the first answer is awaited): the
// floor for one message after another, each in a wave of its own.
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

// The numbered messages of the burst, each way: how many, and their mean
// size in chunks of 20 bytes (the text with its terminating zero).
struct Traffic {
  long queries = 0;
  double request_chunks = 0;
  double answer_chunks = 0;
};

Traffic numbered_traffic(const std::vector<std::string> &lines) {
  const std::string sending = "Sending: '", received = "Received: ";
  Traffic t;
  long answers = 0;
  const auto chunks = [](std::size_t text_length) { return static_cast<double>((text_length + 1 + 19) / 20); };
  for (const std::string &line : lines) {
    if (line.rfind(sending + "#", 0) == 0) {
      ++t.queries;
      t.request_chunks += chunks(line.size() - sending.size() - 2);  // "'\n"
    } else if (line.rfind(received + "#", 0) == 0) {
      ++answers;
      t.answer_chunks += chunks(line.size() - received.size() - 1);  // "\n"
    }
  }
  if (t.queries > 0) t.request_chunks /= static_cast<double>(t.queries);
  if (answers > 0) t.answer_chunks /= static_cast<double>(answers);
  return t;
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
    const Traffic traffic = numbered_traffic(s.host->debug_lines("skype"));
    const double queries_per_msg = static_cast<double>(traffic.queries) / kMessages;
    const int wave_requests = std::max(1, static_cast<int>(queries_per_msg + 0.5));
    const double raw_wave = pair.mean_wave_seconds(
        2000, wave_requests, std::max(1, static_cast<int>(traffic.answer_chunks + 0.5)),
        std::max(1, static_cast<int>(traffic.request_chunks + 0.5)));
    state.SetIterationTime(elapsed.count());
    state.counters["messages_per_s"] = kMessages / elapsed.count();
    state.counters["queries_per_msg"] = queries_per_msg;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["raw_wave_us"] = raw_wave * 1e6;
    // Against one raw wave per message: below 1 only when messages overlap.
    state.counters["ratio_to_waves"] = elapsed.count() / (kMessages * raw_wave);
  }
}

void BM_DialogMessages(benchmark::State &state) { run_burst(state, 1); }
void BM_GroupChatMessages(benchmark::State &state) { run_burst(state, kGroupFirstId); }
// One run each: a message is shown once, a second run would find it shown.
BENCHMARK(BM_DialogMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupChatMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
