// SPDX-License-Identifier: GPL-2.0-or-later
// Commands whose answer comes back to a callback on the libpurple main loop.
//
// A request is one numbered command ("#<n> <command>") and one handler that
// runs exactly once, on the main loop, with the request's outcome: the value,
// Skype's refusal ("ERROR <number> <text>"), an answer to another question,
// the time-out, the loss of the client, or an answer too long to take
// (skype_wire::kMaxReplyLength). Nothing waits: the call returns once the
// command is handed to the channel. A request is entered in the table of
// outstanding commands before it is sent; the thread that reads the client
// only matches a reply's number there and hands the reply over. A reply
// whose number is no longer in the table (its request timed out or was
// cancelled) is dropped.
//
// Requests are made and cancelled on the main thread. Every request names an
// owner (the connection it serves, or nullptr); when the owner goes,
// skype_requests_cancel_owner() makes sure none of its handlers runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class SkypeOutcome {
  Value,       // the client answered
  Error,       // the client refused: "ERROR <number> <text>"
  Mismatch,    // the client answered something else: a query's answer without its echo
  TimedOut,    // no answer within the reply time-out
  ClientLost,  // the client or the channel went away first
  TooLong,     // the answer was longer than the channel takes, and dropped
};

struct SkypeReply {
  SkypeOutcome outcome = SkypeOutcome::TimedOut;
  // Value: the answer; for a query, the value after the echo of its words
  // ("" when the answer is the echo alone).
  std::string value;
  // Error: Skype's error number (0 when it gave none) and its text.
  unsigned error_number = 0;
  std::string error_text;

  bool ok() const { return outcome == SkypeOutcome::Value; }
  // The value, or "" for any other outcome: the old "no value" of a query.
  const std::string &value_or_empty() const;
};

using SkypeReplyHandler = std::function<void(const SkypeReply &)>;
using SkypeRequestId = std::uint32_t;

// Sends `command` numbered; `handler` gets the whole answer as the value.
SkypeRequestId skype_request(const void *owner, const std::string &command,
                             SkypeReplyHandler handler);

// The attach's two requests. While one of them is the only outstanding
// request, an unnumbered answer in a form Skype gives for it ("OK",
// "CONNSTATUS <status>" or "ERROR ..." for NAME; "PROTOCOL <n>" or "ERROR
// ..." for PROTOCOL) is its answer: a client may answer the attach before it
// numbers its answers. "NAME <program>" has no time-out: Skype answers it
// once its user has allowed the program, however long that takes.
SkypeRequestId skype_request_name(const void *owner, const std::string &program,
                                  SkypeReplyHandler handler);
SkypeRequestId skype_request_protocol(const void *owner, unsigned protocol,
                                      SkypeReplyHandler handler);

// Sends a property query ("GET <words>"); the value is the answer after the
// echo of the words after "GET" and one space, as the client answers it. An
// answer that does not begin with that echo is a Mismatch.
SkypeRequestId skype_query(const void *owner, const std::string &query, SkypeReplyHandler handler);

// "GET <object> <id> <property>".
SkypeRequestId skype_query_property(const void *owner, const char *object, const char *id,
                                    const char *property, SkypeReplyHandler handler);

// Runs `handler` on a later turn of the main loop with an empty value, as
// the answer to a request of `owner` that needs no command: until then it
// is outstanding and is cancelled like any other request.
SkypeRequestId skype_request_later(const void *owner, SkypeReplyHandler handler);

// The handler of this request will not run; its answer, if it comes, is
// dropped. Nothing happens for a request that already had its outcome.
void skype_request_cancel(SkypeRequestId id);

// Cancels every outstanding request of this owner.
void skype_requests_cancel_owner(const void *owner);

// The number of outstanding requests of this owner (nullptr: of all owners).
std::size_t skype_requests_outstanding(const void *owner);

// A wave: several commands on their way at once and one completion, which
// gets the outcomes in the order of the commands once every one is known.
struct SkypeWaveCommand {
  std::string text;
  bool query = true;  // a "GET" query whose value follows its echo
};
using SkypeWaveHandler = std::function<void(const std::vector<SkypeReply> &)>;
void skype_request_wave(const void *owner, const std::vector<SkypeWaveCommand> &commands,
                        SkypeWaveHandler done);
// A wave of property queries.
void skype_query_wave(const void *owner, const std::vector<std::string> &queries,
                      SkypeWaveHandler done);

// Reads an answer: "ERROR <number> <text>" (also "ERROR" alone) is a
// refusal, anything else a value. For the channel and its tests.
SkypeReply skype_reply_from_answer(const std::string &answer);
