// SPDX-License-Identifier: GPL-2.0-or-later
// What the plugin's threads hand to the main loop: notifications and debug
// lines, run there in the order they were handed over.
#include "e2e_support.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"
#include "channel/skype_requests.h"
#include "plugin/dispatcher.h"

#include <debug.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

Texts &handled() {
  static Texts &seen = *new Texts;
  return seen;
}

// Stands in for the dispatcher; also writes a debug line, so that the log
// shows where each notification ran among the plugin's own lines.
gboolean record_notification(gpointer message) {
  GCharPtr text(static_cast<gchar *>(message));
  handled().push_back(text.get());
  purple_debug_info("handoff_test", "handled %s\n", text.get());
  return FALSE;
}

class HandOff : public e2e::LoggedInTest {
 protected:
  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    handled().clear();
    skype_set_notification_handler(record_notification);
    host().clear_events();
  }
  void TearDown() override {
    skype_set_notification_handler(skype_handle_received_message);
    e2e::LoggedInTest::TearDown();
  }
  // The debug lines of this test's own texts, as "category: message".
  Texts lines_with(const std::string &mark) {
    Texts lines;
    for (const std::string &line : host().texts("debug"))
      if (line.find(mark) != std::string::npos) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
};

TEST_F(HandOff, NotificationsAndDebugLinesFromAThreadKeepTheirOrder) {
  constexpr int kCount = 300;
  std::thread worker([] {
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "HANDOFFTEST " + std::to_string(i);
      skype_message_received(text.c_str());
      skype_debug_info("handoff_test", "HANDOFFTEST line %d\n", i);
    }
  });
  worker.join();
  skype_debug_info("handoff_test", "HANDOFFTEST main thread\n");  // after all of them

  Texts wanted;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    wanted.push_back("skype: Received: HANDOFFTEST " + n + "\n");
    wanted.push_back("handoff_test: handled HANDOFFTEST " + n + "\n");
    wanted.push_back("handoff_test: HANDOFFTEST line " + n + "\n");
  }
  wanted.push_back("handoff_test: HANDOFFTEST main thread\n");
  ASSERT_TRUE(host().run_until([&] { return lines_with("HANDOFFTEST").size() >= wanted.size(); }));
  EXPECT_EQ(lines_with("HANDOFFTEST"), wanted);
}

// A request's answer runs among the client's notifications in the order
// they came, after those that came before it, and none inside the call.
TEST_F(HandOff, AnswersRunAmongNotificationsInTheOrderTheyCame) {
  // Unnumbered: its answer is a notification too, then two more.
  skype_channel_send("OPEN FILETRANSFER alice");
  skype_request(nullptr, "PING",
                [](const SkypeReply &reply) { handled().push_back("answer " + reply.value); });
  EXPECT_TRUE(handled().empty());

  const Texts wanted{"OPEN FILETRANSFER alice", "FILETRANSFER 1 TYPE OUTGOING",
                     "FILETRANSFER 1 STATUS WAITING_FOR_ACCEPT", "answer PONG"};
  ASSERT_TRUE(host().run_until([&] { return handled().size() >= wanted.size(); }))
      << host().dump_events();
  EXPECT_EQ(handled(), wanted);
}

// What waits is counted until it has run, and a thread that waits for room
// hears of it once half of what it found has been worked through.
TEST_F(HandOff, TheBacklogCountsWhatWaitsAndTellsAWaiterOfRoom) {
  host().shorten_debug_lines(40);
  const std::size_t before = skype_main_loop_handoff_backlog();
  const std::string text = "HANDOFFTEST " + std::string(100000, 'x');
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) skype_message_received(text.c_str());
  });
  worker.join();
  const std::size_t full = skype_main_loop_handoff_backlog();
  // Each text waits twice: as the notification and in its debug line.
  EXPECT_GE(full, before + 40 * text.size());
  EXPECT_TRUE(skype_main_loop_handoff_room_or_notify(full + 1, [] {}));

  std::size_t at_call = 0;
  int calls = 0;
  EXPECT_FALSE(skype_main_loop_handoff_room_or_notify(full, [&] {
    at_call = skype_main_loop_handoff_backlog();
    ++calls;
  }));
  ASSERT_TRUE(host().run_until([&] { return handled().size() == 20; }));
  EXPECT_EQ(calls, 1);
  EXPECT_LE(at_call, full / 2);
  EXPECT_GT(at_call, full / 2 - 3 * text.size());  // not long after
  EXPECT_LT(skype_main_loop_handoff_backlog(), 2 * text.size());
}

// A host that takes no debug lines (no UI for them, libpurple's own output
// off, as bitlbee runs) is handed none: nothing is formatted or queued. With
// either of them back, lines flow again.
TEST_F(HandOff, DebugLinesNobodyWritesAreNotCarried) {
  PurpleDebugUiOps *ops = purple_debug_get_ui_ops();
  const gboolean enabled = purple_debug_is_enabled();
  purple_debug_set_enabled(FALSE);
  purple_debug_set_ui_ops(nullptr);
  const std::size_t before = skype_main_loop_handoff_backlog();
  const std::string long_text(100000, 'x');
  std::thread worker([&] { skype_debug_info("handoff_test", "HANDOFFTEST %s\n", long_text.c_str()); });
  worker.join();
  skype_debug_info("handoff_test", "HANDOFFTEST %s\n", long_text.c_str());
  const std::size_t after = skype_main_loop_handoff_backlog();
  purple_debug_set_ui_ops(ops);
  purple_debug_set_enabled(enabled);
  EXPECT_LT(after, before + long_text.size());

  skype_debug_info("handoff_test", "HANDOFFTEST back\n");
  ASSERT_TRUE(host().run_until([&] { return !lines_with("HANDOFFTEST back").empty(); }));
  EXPECT_EQ(lines_with("HANDOFFTEST").size(), 1u);
}

// Whoever reads the connection, what the client said is handled in the order
// it said it: while the main loop is busy the I/O thread reads and queues,
// and once it is free the main loop reads the next answer itself, which runs
// after what was queued before it.
TEST_F(HandOff, AnswersAndNotificationsKeepTheirOrderWhoeverReadsThem) {
  const auto record_answer = [](const SkypeReply &reply) {
    handled().push_back("answer " + reply.value);
  };
  const SkypeRequestId open = skype_request(nullptr, "OPEN FILETRANSFER alice", record_answer);
  // The main loop stays busy until the answer and its two notifications
  // are queued: each a "Received" line and its item (an answer's declares
  // no bytes), at 64 bytes for each item besides.
  const Texts said{"#" + std::to_string(open) + " OPEN FILETRANSFER alice",
                   "FILETRANSFER 1 TYPE OUTGOING", "FILETRANSFER 1 STATUS WAITING_FOR_ACCEPT"};
  std::size_t expected = skype_main_loop_handoff_backlog();
  for (const std::string &text : said) {
    expected += std::string("Received: " + text + "\n").size() + std::string("skype").size() + 64;
    expected += (text[0] == '#' ? 0 : text.size()) + 64;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (skype_main_loop_handoff_backlog() < expected && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_GE(skype_main_loop_handoff_backlog(), expected) << "the I/O thread did not read for a busy main loop";
  EXPECT_TRUE(handled().empty());

  skype_request(nullptr, "PING", record_answer);
  const Texts wanted{"answer OPEN FILETRANSFER alice", "FILETRANSFER 1 TYPE OUTGOING",
                     "FILETRANSFER 1 STATUS WAITING_FOR_ACCEPT", "answer PONG"};
  ASSERT_TRUE(host().run_until([&] { return handled().size() >= wanted.size(); }))
      << host().dump_events();
  EXPECT_EQ(handled(), wanted);
  host().iterate(50);  // nothing more comes
  EXPECT_EQ(handled(), wanted);
}

}  // namespace

namespace {

// What a callback of a pass hands over (a request completed on a later turn,
// as an empty wave is) runs in that pass: no wake-up and no turn of the
// host's loop for it. A debug line of the main thread with nothing queued
// before it is written at once.
TEST_F(HandOff, WhatAPassHandsOverRunsInItAndAnIdleMainThreadLogsAtOnce) {
  ASSERT_TRUE(e2e::settle(host()));
  struct Steps {
    bool first = false;
    bool second = false;
  } steps;
  skype_main_loop_handoff(
      [](gpointer data) -> gboolean {
        auto *s = static_cast<Steps *>(data);
        s->first = true;
        skype_main_loop_handoff(
            [](gpointer inner) -> gboolean {
              static_cast<Steps *>(inner)->second = true;
              return FALSE;
            },
            s);
        return FALSE;
      },
      &steps);
  ASSERT_TRUE(host().run_until([&] { return steps.first; }));
  EXPECT_TRUE(steps.second) << "the continuation waited for another turn";

  ASSERT_TRUE(skype_main_loop_handoff_empty());
  skype_debug_info("handoff_test", "HANDOFFTEST at once\n");
  EXPECT_EQ(lines_with("HANDOFFTEST at once"), Texts{"handoff_test: HANDOFFTEST at once\n"});
}

}  // namespace
