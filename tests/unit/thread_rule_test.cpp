// SPDX-License-Identifier: GPL-2.0-or-later
// Debug builds stop when a main-thread entry point is called from another
// thread, naming the entry point.
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "plugin/dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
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

}  // namespace
