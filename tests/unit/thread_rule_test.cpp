// SPDX-License-Identifier: GPL-2.0-or-later
// Debug builds stop when a main-thread entry point is called from another
// thread, naming the entry point, and when a thread holding one of the
// channel's locks calls the host or takes another lock, naming both.
#include "channel/debug.h"
#include "channel/main_loop_handoff.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "plugin/dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace {

[[maybe_unused]] void on_another_thread(const std::function<void()> &call) { std::thread(call).join(); }

TEST(ThreadRule, MainThreadEntryPointsStopOnAnotherThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *entry;
    std::function<void()> call;
  } cases[] = {
      {"skype_request", [] { skype_request(nullptr, "PING", [](const SkypeReply &) {}); }},
      {"skype_requests_cancel_owner", [] { skype_requests_cancel_owner(nullptr); }},
      {"skype_request_cancel", [] { skype_request_cancel(0); }},
      {"skype_handle_received_message", [] { skype_handle_received_message(g_strdup("PING")); }},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(
        {
          skype_note_main_thread();
          on_another_thread(c.call);
        },
        std::string(c.entry) + " called off the main thread")
        << c.entry;
  }
  // On the noted thread the same check lets the call through.
  skype_note_main_thread();
  skype_requests_cancel_owner(this);
  skype_assert_main_thread("the test itself");
#endif
}

TEST(ThreadRule, AChannelLockIsTakenAloneAndHeldOverNoHostCall) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static SkypeMutex held("the test's lock");
  static SkypeMutex other("the test's other lock");
  gboolean (*const never_runs)(gpointer) = [](gpointer) -> gboolean { return FALSE; };
  const struct {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { skype_host_timeout_add(1, never_runs, nullptr); }, "purple_timeout_add called"},
      {[] { skype_host_timeout_remove(1); }, "purple_timeout_remove called"},
      {[] { skype_host_input_add(0, PURPLE_INPUT_READ, nullptr, nullptr); },
       "purple_input_add called"},
      {[] { skype_host_input_remove(1); }, "purple_input_remove called"},
      {[] { skype_debug_info("skype", "a line\n"); }, "skype_debug called"},
      {[] { std::lock_guard<SkypeMutex> second(other); }, "the test's other lock taken"},
      // The channel's own locks are taken alone too.
      {[] { skype_requests_outstanding(nullptr); }, "the lock of the outstanding commands taken"},
      {[] { skype_main_loop_handoff_room_or_notify(1, [] {}); },
       "the lock of the hand-off queue taken"},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(
        {
          std::lock_guard<SkypeMutex> guard(held);
          c.call();
        },
        std::string(c.message) + " holding the test's lock")
        << c.message;
  }
  // The connection's token is no such lock: its holder takes the locks and
  // writes debug lines, but calls the host for nothing else.
  EXPECT_DEATH(
      {
        skype_note_token_held(true);
        skype_host_input_remove(1);
      },
      "purple_input_remove called holding the X connection's token");
  skype_note_token_held(true);
  skype_debug_info("skype", "a line\n");
  EXPECT_TRUE(skype_main_loop_handoff_room_or_notify(std::numeric_limits<std::size_t>::max(), [] {}));
  skype_note_token_held(false);
  // One after the other, and with the lock released, everything goes through.
  {
    std::lock_guard<SkypeMutex> guard(held);
  }
  {
    std::lock_guard<SkypeMutex> guard(other);
  }
  skype_assert_nothing_held("the test itself");
#endif
}

}  // namespace
