// SPDX-License-Identifier: GPL-2.0-or-later
// Requests with a handler: each gets exactly one outcome on the main loop
// (the value, Skype's refusal, an answer to another question, the time-out
// or the loss of the client), late answers are dropped by number, and
// nothing waits for the client.
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "e2e_support.h"
#include "host/ask.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The outcomes one handler was given.
struct Outcomes {
  std::vector<SkypeReply> replies;
  SkypeReplyHandler handler() {
    return [this](const SkypeReply &reply) { replies.push_back(reply); };
  }
};

class Requests : public e2e::LoggedInTest {
 protected:
  // Runs the main loop until the handler had its outcome, then a little
  // longer, so a second outcome would be seen.
  void await(const Outcomes &outcomes, int timeout_ms = 5000) {
    ASSERT_TRUE(host().run_until([&] { return !outcomes.replies.empty(); }, timeout_ms));
    e2e::settle(host());
  }
};

// While one lives, every command goes to a stand-in for the client that
// answers a numbered one at once, on the calling thread: its answer is on its
// way to the main loop before the call that sent it returns.
class AnswersAtOnce {
 public:
  AnswersAtOnce() { skype_set_transport(answer); }
  ~AnswersAtOnce() { skype_set_transport(nullptr); }
  AnswersAtOnce(const AnswersAtOnce &) = delete;
  AnswersAtOnce &operator=(const AnswersAtOnce &) = delete;

 private:
  static void answer(std::string message) {
    std::uint32_t number = 0;
    std::string_view command;
    if (skype_parse_numbered(message, number, command))
      skype_message_received_from_client(("#" + std::to_string(number) + " OK").c_str());
  }
};

// Seconds a call into the plugin took.
template <typename Call>
double seconds_for(Call call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(Requests, AValueComesOnceOnTheMainLoopAfterItsEcho) {
  Outcomes name, pong;
  skype_query_property(nullptr, "USER", "alice", "FULLNAME", name.handler());
  skype_request(nullptr, "PING", pong.handler());
  // Never inside the call: the handler runs on a later turn of the loop.
  EXPECT_TRUE(name.replies.empty());
  EXPECT_TRUE(pong.replies.empty());
  await(name);
  await(pong);
  ASSERT_EQ(name.replies.size(), 1u);
  EXPECT_EQ(name.replies[0].outcome, SkypeOutcome::Value);
  EXPECT_EQ(name.replies[0].value, "Alice Liddell");
  ASSERT_EQ(pong.replies.size(), 1u);
  EXPECT_EQ(pong.replies[0].value, "PONG");
  EXPECT_EQ(skype_requests_outstanding(nullptr), 0u);
}

// A query's value follows the echo of its words; an answer that does not
// begin with them answers another question, which is not an empty value.
TEST_F(Requests, AnAnswerThatDoesNotEchoTheQueryIsAMismatch) {
  struct Case {
    const char *answer;
    SkypeOutcome outcome;
    const char *value;
  };
  const Case cases[] = {
      {"USER alice FULLNAME Alice Liddell", SkypeOutcome::Value, "Alice Liddell"},
      {"USER alice FULLNAME ", SkypeOutcome::Value, ""},
      {"USER alice FULLNAME", SkypeOutcome::Value, ""},  // the echo alone: an empty value
      {"USER alice MOOD_TEXT Alice Liddell", SkypeOutcome::Mismatch, ""},
      {"USER alicia FULLNAME Alice", SkypeOutcome::Mismatch, ""},
      {"USER alice FULLNAMES Alice", SkypeOutcome::Mismatch, ""},
      {"USER alice FULLNAM", SkypeOutcome::Mismatch, ""},
      {"PONG", SkypeOutcome::Mismatch, ""},
  };
  sim().no_reply_for("GET USER alice FULLNAME");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    Outcomes outcomes;
    const SkypeRequestId id = skype_query(nullptr, "GET USER alice FULLNAME", outcomes.handler());
    sim().inject("#" + std::to_string(id) + " " + c.answer);
    await(outcomes);
    ASSERT_EQ(outcomes.replies.size(), 1u);
    EXPECT_EQ(outcomes.replies[0].outcome, c.outcome);
    EXPECT_EQ(outcomes.replies[0].value, c.value);
    EXPECT_EQ(outcomes.replies[0].value_or_empty(), c.value);
  }
  // The same answer to a plain command is its value.
  Outcomes plain;
  const SkypeRequestId id = skype_request(nullptr, "GET USER alice FULLNAME", plain.handler());
  sim().inject("#" + std::to_string(id) + " USER alice MOOD_TEXT x");
  await(plain);
  ASSERT_EQ(plain.replies.size(), 1u);
  EXPECT_EQ(plain.replies[0].outcome, SkypeOutcome::Value);
  EXPECT_EQ(plain.replies[0].value, "USER alice MOOD_TEXT x");
}

TEST_F(Requests, SkypesRefusalComesWithItsNumberAndText) {
  sim().error_for("GET USER bob *");
  Outcomes outcomes;
  skype_query_property(nullptr, "USER", "bob", "FULLNAME", outcomes.handler());
  await(outcomes);
  ASSERT_EQ(outcomes.replies.size(), 1u);
  EXPECT_EQ(outcomes.replies[0].outcome, SkypeOutcome::Error);
  EXPECT_EQ(outcomes.replies[0].error_number, 9901u);
  EXPECT_EQ(outcomes.replies[0].error_text, "simulated error");
  EXPECT_EQ(outcomes.replies[0].value_or_empty(), "");
}

// A bare "ERROR" is the channel's own word for a command that never reached
// the client; from the client it is a refusal like any other, and the client
// is still there.
TEST_F(Requests, ABareErrorFromTheClientIsARefusalNotItsLoss) {
  sim().no_reply_for("GET USER alice FULLNAME");
  Outcomes outcomes;
  const SkypeRequestId id =
      skype_query_property(nullptr, "USER", "alice", "FULLNAME", outcomes.handler());
  sim().inject("#" + std::to_string(id) + " ERROR");
  await(outcomes);
  ASSERT_EQ(outcomes.replies.size(), 1u);
  EXPECT_EQ(host::describe(outcomes.replies[0]), "error 0 ");
  EXPECT_TRUE(purple_account_is_connected(acct_));
  EXPECT_EQ(host::describe(host::ask(host(), "PING")), "value PONG");
}

// Request numbers go round without ever using 4294967295.
TEST_F(Requests, TheNumberAfter4294967294IsZero) {
  skype_messaging_set_next_number(4294967294u);
  Outcomes last, first;
  EXPECT_EQ(skype_request(nullptr, "PING", last.handler()), 4294967294u);
  EXPECT_EQ(skype_request(nullptr, "PING", first.handler()), 0u);
  await(last);
  await(first);
  ASSERT_EQ(last.replies.size(), 1u);
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(host::describe(last.replies[0]), "value PONG");
  EXPECT_EQ(host::describe(first.replies[0]), "value PONG");
}

TEST_F(Requests, AnswersReadAsRefusals) {
  struct Case {
    const char *answer;
    SkypeOutcome outcome;
    unsigned number;
    const char *text;
  };
  const Case cases[] = {
      {"ERROR 108 Not a member of the chat", SkypeOutcome::Error, 108, "Not a member of the chat"},
      {"ERROR", SkypeOutcome::Error, 0, ""},
      {"ERROR 34", SkypeOutcome::Error, 34, ""},
      {"ERRORS", SkypeOutcome::Error, 0, "S"},
      {"ERROR  7   two  spaces", SkypeOutcome::Error, 7, "two  spaces"},
      {"OK ERROR", SkypeOutcome::Value, 0, ""},
  };
  for (const Case &c : cases) {
    const SkypeReply reply = skype_reply_from_answer(c.answer);
    EXPECT_EQ(reply.outcome, c.outcome) << c.answer;
    EXPECT_EQ(reply.error_number, c.number) << c.answer;
    EXPECT_EQ(reply.error_text, c.text) << c.answer;
  }
}

TEST_F(Requests, ASilentClientTimesOutWithoutAWaitAndItsLateAnswerIsDropped) {
  sim().no_reply_for("GET USER alice FULLNAME");
  Outcomes outcomes;
  SkypeRequestId id = 0;
  // The time-out is far longer than a call that does not wait.
  skype_messaging_set_reply_timeout(3000ms);
  EXPECT_LT(seconds_for([&] {
              id = skype_query_property(nullptr, "USER", "alice", "FULLNAME", outcomes.handler());
            }),
            1.5);
  await(outcomes, 10000);
  ASSERT_EQ(outcomes.replies.size(), 1u);
  EXPECT_EQ(outcomes.replies[0].outcome, SkypeOutcome::TimedOut);
  // The answer that comes after all is dropped by its number: settling, it
  // would reach the handler before the settling PING's.
  sim().inject("#" + std::to_string(id) + " USER alice FULLNAME late");
  e2e::settle(host());
  EXPECT_EQ(outcomes.replies.size(), 1u);
  EXPECT_EQ(skype_requests_outstanding(nullptr), 0u);
  // A client that answers again is used again.
  sim().clear_rules();
  Outcomes again;
  skype_query_property(nullptr, "USER", "alice", "FULLNAME", again.handler());
  await(again);
  ASSERT_EQ(again.replies.size(), 1u);
  EXPECT_EQ(again.replies[0].value, "Alice Liddell");
}

TEST_F(Requests, TheLossOfTheClientEndsWhatIsOutstandingAndWhatComesAfter) {
  sim().no_reply_for("GET USER alice FULLNAME");
  Outcomes waiting, after;
  skype_query_property(nullptr, "USER", "alice", "FULLNAME", waiting.handler());
  e2e::settle(host());  // the query has reached the client
  sim().vanish();
  await(waiting);
  ASSERT_EQ(waiting.replies.size(), 1u);
  EXPECT_EQ(waiting.replies[0].outcome, SkypeOutcome::ClientLost);
  skype_request(nullptr, "PING", after.handler());
  await(after);
  ASSERT_EQ(after.replies.size(), 1u);
  EXPECT_EQ(after.replies[0].outcome, SkypeOutcome::ClientLost);
}

TEST_F(Requests, CancelledRequestsNeverRunAndTheirAnswersAreDropped) {
  sim().no_reply_for("GET USER alice FULLNAME");
  int owner = 0, other_owner = 0;
  Outcomes cancelled_one, cancelled_by_owner, kept;
  const SkypeRequestId one =
      skype_query_property(nullptr, "USER", "alice", "FULLNAME", cancelled_one.handler());
  const SkypeRequestId owned =
      skype_query_property(&owner, "USER", "alice", "FULLNAME", cancelled_by_owner.handler());
  skype_request(&other_owner, "PING", kept.handler());
  skype_request_cancel(one);
  skype_requests_cancel_owner(&owner);
  EXPECT_EQ(skype_requests_outstanding(&owner), 0u);
  await(kept);
  sim().inject("#" + std::to_string(one) + " USER alice FULLNAME late");
  sim().inject("#" + std::to_string(owned) + " USER alice FULLNAME late");
  e2e::settle(host());  // the late answers came before the settling PING's
  EXPECT_TRUE(cancelled_one.replies.empty());
  EXPECT_TRUE(cancelled_by_owner.replies.empty());
  EXPECT_EQ(kept.replies.size(), 1u);
}

TEST_F(Requests, AnAnswerAlreadyOnItsWayIsNotDeliveredAfterCancelling) {
  Outcomes outcomes;
  int owner = 0;
  {
    AnswersAtOnce answers;
    skype_request(&owner, "PING", outcomes.handler());
  }
  // The answer is with the main loop, which has not run it yet.
  EXPECT_TRUE(outcomes.replies.empty());
  skype_requests_cancel_owner(&owner);
  e2e::settle(host());
  EXPECT_TRUE(outcomes.replies.empty());
}

// A wave's completion belongs to its owner in every state of the wave: an
// owner that goes (a logout) must never have it run against what it freed.
TEST_F(Requests, CancellingTheOwnerDropsItsWaveWhateverItsState) {
  struct Case {
    const char *name;
    std::vector<std::string> queries;
    bool answers_on_their_way;  // handed to the main loop before the cancel
  };
  const std::vector<Case> cases = {
      {"no queries", {}, false},
      {"answers outstanding", {"GET USER alice FULLNAME", "GET PROFILE FULLNAME"}, false},
      {"answers on their way", {"GET USER alice FULLNAME", "GET PROFILE FULLNAME"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int owner = 0;
    bool completed = false;
    {
      std::optional<AnswersAtOnce> answers;
      if (c.answers_on_their_way) answers.emplace();
      skype_query_wave(&owner, c.queries, [&](const std::vector<SkypeReply> &) { completed = true; });
    }
    skype_requests_cancel_owner(&owner);
    EXPECT_EQ(skype_requests_outstanding(&owner), 0u);
    e2e::settle(host());
    EXPECT_FALSE(completed);
  }
}

TEST_F(Requests, AWaveCompletesOnceWithEveryOutcomeInOrder) {
  skype_messaging_set_reply_timeout(1000ms);
  sim().error_for("GET USER bob *");
  sim().no_reply_for("GET USER carol *");
  std::vector<std::vector<SkypeReply>> completions;
  skype_query_wave(nullptr,
                   {"GET USER alice FULLNAME", "GET USER bob FULLNAME", "GET USER carol FULLNAME",
                    "GET PROFILE FULLNAME"},
                   [&](const std::vector<SkypeReply> &replies) { completions.push_back(replies); });
  EXPECT_TRUE(completions.empty());
  ASSERT_TRUE(host().run_until([&] { return !completions.empty(); }, 10000));
  e2e::settle(host());
  ASSERT_EQ(completions.size(), 1u);
  const std::vector<SkypeReply> &replies = completions[0];
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].value, "Alice Liddell");
  EXPECT_EQ(replies[1].outcome, SkypeOutcome::Error);
  EXPECT_EQ(replies[2].outcome, SkypeOutcome::TimedOut);
  EXPECT_EQ(replies[3].outcome, SkypeOutcome::Value);

  bool empty_done = false;
  skype_query_wave(nullptr, {}, [&](const std::vector<SkypeReply> &r) { empty_done = r.empty(); });
  EXPECT_FALSE(empty_done);
  EXPECT_TRUE(host().run_until([&] { return empty_done; }));
}

}  // namespace
