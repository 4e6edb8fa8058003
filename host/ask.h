// SPDX-License-Identifier: GPL-2.0-or-later
// Asking the Skype client from a test or a benchmark through the plugin's own
// requests (channel/skype_requests.h): the request is sent, the main loop runs
// until its one outcome has come, and that outcome is returned, so a test
// asserts on the value, Skype's refusal, the time-out or the loss of the
// client. The plugin itself never waits like this; only its tests do.
#pragma once

#include "channel/skype_requests.h"
#include "host/test_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {

// How long the main loop runs for an outcome unless a caller says otherwise:
// longer than the plugin's reply time-out (10 s), after which a request that
// got no answer has the outcome SkypeOutcome::TimedOut of its own.
inline constexpr int kAskLimitMs = 30000;

// Runs a main loop until `done()` holds or `timeout_ms` passed; true when it holds.
using RunLoopUntil = std::function<bool(const std::function<bool()> &done, int timeout_ms)>;
// Sends one request with the given handler (skype_request, skype_query, ...).
using SendRequest = std::function<SkypeRequestId(SkypeReplyHandler)>;

// The outcome of the request that `send` makes, once `run_until` has run the
// main loop that delivers it. Should none come within `limit_ms` (the plugin
// broke its promise of one outcome), the test fails, the request is cancelled
// and TimedOut is returned.
inline SkypeReply await_outcome(const RunLoopUntil &run_until, const SendRequest &send,
                                int limit_ms = kAskLimitMs) {
  // Shared with the handler, which must not outlive what it writes to.
  auto outcome = std::make_shared<std::optional<SkypeReply>>();
  const SkypeRequestId id = send([outcome](const SkypeReply &reply) {
    if (!outcome->has_value()) *outcome = reply;
  });
  if (run_until([&outcome] { return outcome->has_value(); }, limit_ms)) return **outcome;
  skype_request_cancel(id);
  ADD_FAILURE() << "no outcome of request " << id << " within " << limit_ms << " ms";
  return SkypeReply{};  // TimedOut
}

inline RunLoopUntil run_loop_of(Host &h) {
  return [&h](const std::function<bool()> &done, int timeout_ms) {
    return h.run_until(done, timeout_ms);
  };
}

// `command` as skype_request sends it: the whole answer is the value.
inline SkypeReply ask(Host &h, const std::string &command, int limit_ms = kAskLimitMs) {
  return await_outcome(
      run_loop_of(h),
      [&command](SkypeReplyHandler handler) {
        return skype_request(nullptr, command, std::move(handler));
      },
      limit_ms);
}

// A property query ("GET ...") as skype_query sends it: the value is what
// follows the echo of its words.
inline SkypeReply ask_query(Host &h, const std::string &query, int limit_ms = kAskLimitMs) {
  return await_outcome(
      run_loop_of(h),
      [&query](SkypeReplyHandler handler) {
        return skype_query(nullptr, query, std::move(handler));
      },
      limit_ms);
}

// How an outcome reads in a failure message: "value <text>", "error <n>
// <text>", "answered something else", "timed out", "client lost" or "too long".
inline std::string describe(const SkypeReply &reply) {
  switch (reply.outcome) {
    case SkypeOutcome::Value: return "value " + reply.value;
    case SkypeOutcome::Error:
      return "error " + std::to_string(reply.error_number) + " " + reply.error_text;
    case SkypeOutcome::Mismatch: return "answered something else";
    case SkypeOutcome::TimedOut: return "timed out";
    case SkypeOutcome::ClientLost: return "client lost";
    case SkypeOutcome::TooLong: return "too long";
  }
  return "?";
}

}  // namespace host
