// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/skype_messaging.h"

#include <eventloop.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging_x11.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"

namespace {

// Guards message_queue, next_message_num, client_unresponsive and
// reply_timeout. Taken alone (channel/threads.h): never held while
// transmitting, handing over, adding or removing a timer, nor while a
// handler runs or is destroyed.
// Heap objects that are never destroyed: the I/O thread may file a reply
// while the host process is exiting.
SkypeMutex &mutex = *new SkypeMutex("the lock of the outstanding commands");

// Which request of the attach a request is, if any: its answer may come
// unnumbered (skype_request_name, skype_request_protocol).
enum class AttachStep { None, Name, Protocol };

// A request sent numbered whose outcome has not reached its handler yet.
struct PendingReply {
  SkypeReplyHandler handler;
  const void *owner = nullptr;
  std::string echo;       // the value follows this echo
  bool check_echo = false;
  AttachStep attach = AttachStep::None;
  guint timer = 0;        // its time-out on the main loop; 0: none
  bool answered = false;  // an answer is on its way to the main loop
  bool arriving = false;  // a long answer is being read: the time-out starts again
};

// The table of outstanding commands: one entry per request whose handler
// has not run yet. Replies for numbers not in it, or whose entry has its
// answer already, are dropped.
std::unordered_map<std::uint32_t, PendingReply> &message_queue =
    *new std::unordered_map<std::uint32_t, PendingReply>;
std::uint32_t next_message_num = 0;
// Attach requests in the table that have no answer yet: while there are
// none, no notification is looked at as an answer.
std::size_t attach_requests_unanswered = 0;
// Set when a reply ran out of time, cleared by the next message from the client.
bool client_unresponsive = false;

std::chrono::milliseconds reply_timeout{10000};
SkypeNotificationHandler notification_handler = nullptr;
SkypeTransport transport = skype_channel_send;

constexpr std::uint32_t kSkippedNumber = 0xFFFFFFFFu;

std::uint32_t take_message_number() {
  const std::uint32_t n = next_message_num;
  next_message_num = (n + 1 == kSkippedNumber) ? 0 : n + 1;
  return n;
}

bool begins_with_error(std::string_view reply) { return reply.substr(0, 5) == "ERROR"; }

// An answer on its way from the thread that read it to the main loop.
struct Delivery {
  std::uint32_t number;
  std::string answer;
  bool lost;  // the client went away: no answer
  bool too_long = false;  // the answer was dropped for its length
};

gboolean deliver_cb(gpointer data);

// Called holding `mutex`: the entry has its answer (the attach's count of
// unanswered requests follows).
void mark_answered(PendingReply &entry) {
  entry.answered = true;
  if (entry.attach != AttachStep::None) --attach_requests_unanswered;
}

// Called holding `mutex` for an entry taken out of the table.
void leave_table(const PendingReply &entry) {
  if (!entry.answered && entry.attach != AttachStep::None) --attach_requests_unanswered;
}

// Called holding `mutex`: a fresh entry under the next number, with its
// owner and handler. What the entry of a number that came round again still
// held goes to `replaced`, to be destroyed after the lock is released.
PendingReply &enter_request(std::uint32_t &number, PendingReply &replaced, const void *owner,
                            SkypeReplyHandler handler) {
  number = take_message_number();
  PendingReply &entry = message_queue[number];
  leave_table(entry);
  replaced = std::move(entry);
  entry = PendingReply{};
  entry.handler = handler ? std::move(handler) : [](const SkypeReply &) {};
  entry.owner = owner;
  return entry;
}

// Hands the answer of an entry marked answered to the main loop, after the
// lock is released: the handler stays in the table until the delivery runs,
// so a cancellation meanwhile still holds, and the reader hands over what it
// reads one message after another, so the answer keeps its place among the
// notifications and debug lines.
void hand_over(std::uint32_t number, std::string_view answer, bool lost, bool too_long = false) {
  auto *delivery = new Delivery{number, std::string(answer), lost, too_long};
  if (!skype_main_loop_handoff(deliver_cb, delivery)) delete delivery;
}

// Files an answer (or the loss of the client) for `number`. True when an
// outstanding request takes it; a second answer to one number is dropped.
bool file_answer(std::uint32_t number, std::string_view answer, bool lost,
                 bool too_long = false) {
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    auto entry = message_queue.find(number);
    if (entry == message_queue.end() || entry->second.answered) return false;
    mark_answered(entry->second);
  }
  hand_over(number, answer, lost, too_long);
  return true;
}

// Whether a message that begins with `head` answers a request that waits;
// the answer is on its way then.
bool answers_outstanding(std::string_view head) {
  std::uint32_t number = 0;
  std::string_view rest;
  if (!skype_parse_numbered(head, number, rest)) return false;
  std::lock_guard<SkypeMutex> lock(mutex);
  const auto entry = message_queue.find(number);
  if (entry == message_queue.end() || entry->second.answered) return false;
  entry->second.arriving = true;
  return true;
}

// The answer that began with `head` was too long to take: its request ends.
void answer_too_long(std::string_view head) {
  std::uint32_t number = 0;
  std::string_view rest;
  if (!skype_parse_numbered(head, number, rest)) return;
  skype_debug_warning("skype", "The answer to request %u was too long and is dropped\n", number);
  file_answer(number, {}, false, true);
}

void file_reply(std::string_view message, bool from_client) {
  std::uint32_t number = 0;
  std::string_view reply;
  if (!skype_parse_numbered(message, number, reply)) {
    skype_debug_warning("skype", "Dropping reply without a request number\n");
    return;
  }
  // The channel's own "#<n> ERROR": the command never reached the client.
  const bool lost = !from_client && reply == "ERROR";
  if (!file_answer(number, reply, lost))
    skype_debug_info("skype", "Dropping reply to request %u, which nobody waits for\n", number);
}

bool begins_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The unnumbered forms in which Skype answers each request of the attach.
bool answers_attach_step(AttachStep step, std::string_view message) {
  if (begins_with_error(message)) return step != AttachStep::None;
  switch (step) {
    case AttachStep::Name:
      return message == "OK" || begins_with(message, "CONNSTATUS ");
    case AttachStep::Protocol: {
      constexpr std::string_view kProtocol = "PROTOCOL ";
      const std::string_view number = begins_with(message, kProtocol)
                                          ? message.substr(kProtocol.size())
                                          : std::string_view();
      return !number.empty() &&
             std::all_of(number.begin(), number.end(), [](char c) { return g_ascii_isdigit(c); });
    }
    case AttachStep::None:
      break;
  }
  return false;
}

// An unnumbered message from the client that answers the attach request
// which is the only one outstanding. True when it was filed as its answer.
bool file_unnumbered_attach_answer(std::string_view message) {
  std::uint32_t number = 0;
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    if (attach_requests_unanswered == 0) return false;
    PendingReply *only = nullptr;
    for (auto &entry : message_queue) {
      if (entry.second.answered) continue;
      if (only != nullptr) return false;  // another request may be what it answers
      number = entry.first;
      only = &entry.second;
    }
    if (only == nullptr || !answers_attach_step(only->attach, message)) return false;
    mark_answered(*only);
  }
  hand_over(number, message, false);
  return true;
}

}  // namespace

bool skype_parse_numbered(std::string_view message, std::uint32_t &number,
                          std::string_view &reply) {
  if (message.empty() || message[0] != '#') return false;
  std::size_t i = 1;
  std::uint64_t value = 0;
  while (i < message.size() && g_ascii_isdigit(message[i])) {
    value = value * 10 + static_cast<std::uint64_t>(message[i] - '0');
    if (value > 0xFFFFFFFFull) return false;
    ++i;
  }
  if (i == 1) return false;
  // White space as "#%u %n" reads it; g_ascii_isspace leaves out '\v'.
  while (i < message.size() && (g_ascii_isspace(message[i]) || message[i] == '\v')) ++i;
  number = static_cast<std::uint32_t>(value);
  reply = message.substr(i);
  return true;
}

namespace {

// A numbered command that never reached the client is answered "ERROR" at once.
void answer_unsent(const std::string &message) {
  std::uint32_t number = 0;
  std::string_view rest;
  if (skype_parse_numbered(message, number, rest))
    skype_message_received(("#" + std::to_string(number) + " ERROR").c_str());
}

void client_gone() {
  skype_requests_client_lost();
  skype_message_received("CONNSTATUS LOGGEDOUT");
}

constexpr SkypeChannelReceiver kChannelReceiver{skype_message_received_from_client, answer_unsent,
                                                client_gone, answers_outstanding, answer_too_long};

}  // namespace

void skype_set_notification_handler(SkypeNotificationHandler handler) {
  notification_handler = handler;
  skype_channel_set_receiver(&kChannelReceiver);
}

void skype_set_transport(SkypeTransport replacement) {
  transport = replacement != nullptr ? replacement : skype_channel_send;
}

void skype_messaging_set_next_number(std::uint32_t n) {
  std::lock_guard<SkypeMutex> lock(mutex);
  next_message_num = (n == kSkippedNumber) ? 0 : n;
}

void skype_messaging_set_reply_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard<SkypeMutex> lock(mutex);
  reply_timeout = timeout;
}

bool skype_client_unresponsive() {
  std::lock_guard<SkypeMutex> lock(mutex);
  return client_unresponsive;
}

namespace {

// Hands one command to the transport. Every command goes out numbered, as
// a request whose answer reaches its handler: nothing else sends.
void send_command_text(std::string text) {
  skype_debug_info("skype", "Sending: '%s'\n", text.c_str());
  transport(std::move(text));
}

}  // namespace

namespace {

void classify(const char *orig_message, bool from_client) {
  if (orig_message == nullptr || orig_message[0] == '\0') return;
  // Any X client can send us anything: from here on every reply and
  // notification is valid UTF-8, whatever libpurple is handed later.
  GCharPtr repaired;
  if (!g_utf8_validate(orig_message, -1, nullptr)) repaired.reset(g_utf8_make_valid(orig_message, -1));
  const char *message = repaired ? repaired.get() : orig_message;
  skype_debug_info("skype", "Received: %s\n", message);
  if (message[0] == '#') {
    file_reply(message, from_client);
    return;
  }
  if (from_client && file_unnumbered_attach_answer(message)) return;
  if (notification_handler == nullptr || purple_eventloop_get_ui_ops() == nullptr) return;
  // In the same queue as the debug lines, so the log shows them in order.
  gchar *copy = repaired ? repaired.release() : g_strdup(message);
  if (!skype_main_loop_handoff(notification_handler, copy, std::strlen(copy))) g_free(copy);
}

}  // namespace

void skype_message_received_from_client(const char *orig_message) {
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    client_unresponsive = false;
  }
  classify(orig_message, true);
}

void skype_message_received(const char *orig_message) { classify(orig_message, false); }

void skype_requests_client_lost() {
  std::vector<std::uint32_t> numbers;
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    for (const auto &entry : message_queue)
      if (!entry.second.answered) numbers.push_back(entry.first);
  }
  for (const std::uint32_t number : numbers) file_answer(number, "ERROR", true);
}

// ---- requests ----

const std::string &SkypeReply::value_or_empty() const {
  static const std::string &empty = *new std::string;
  return ok() ? value : empty;
}

SkypeReply skype_reply_from_answer(const std::string &answer) {
  SkypeReply reply;
  if (!begins_with_error(answer)) {
    reply.outcome = SkypeOutcome::Value;
    reply.value = answer;
    return reply;
  }
  reply.outcome = SkypeOutcome::Error;
  std::string_view rest = std::string_view(answer).substr(5);
  if (!rest.empty() && rest[0] != ' ') {  // "ERRORS": a refusal without number
    reply.error_text = std::string(rest);
    return reply;
  }
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::size_t digits = 0;
  unsigned number = 0;
  while (digits < rest.size() && g_ascii_isdigit(rest[digits]) && digits < 9)
    number = number * 10 + static_cast<unsigned>(rest[digits++] - '0');
  reply.error_number = number;
  rest.remove_prefix(digits);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  reply.error_text = std::string(rest);
  return reply;
}

namespace {

// Takes a request out of the table. Main thread.
SkypeReplyHandler take_handler(std::uint32_t number, PendingReply *taken) {
  std::lock_guard<SkypeMutex> lock(mutex);
  auto entry = message_queue.find(number);
  if (entry == message_queue.end()) return {};
  *taken = std::move(entry->second);
  leave_table(*taken);
  message_queue.erase(entry);
  return std::move(taken->handler);
}

// The value of a query's answer: what follows the echo of its words. The
// echo alone, without its last space, is an empty value. False when the
// answer is not about the query at all.
bool take_query_value(std::string &answer, const std::string &echo) {
  if (answer.compare(0, echo.size(), echo) == 0) {
    answer.erase(0, echo.size());
    return true;
  }
  if (!echo.empty() && echo.back() == ' ' && answer.size() + 1 == echo.size() &&
      echo.compare(0, answer.size(), answer) == 0) {
    answer.clear();
    return true;
  }
  return false;
}

void run_handler(std::uint32_t number, const SkypeReplyHandler &handler, const SkypeReply &reply) {
  skype_assert_nothing_held("a request's handler");
  try {
    handler(reply);
  } catch (...) {
    // Nothing may cross into libpurple's C.
    skype_debug_error("skype", "Handler of request %u failed\n", number);
  }
}

gboolean deliver_cb(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery *>(data));
  PendingReply request;
  SkypeReplyHandler handler = take_handler(delivery->number, &request);
  if (!handler) return FALSE;  // cancelled meanwhile
  if (request.timer != 0) skype_host_timeout_remove(request.timer);
  SkypeReply reply;
  if (delivery->lost) {
    reply.outcome = SkypeOutcome::ClientLost;
  } else if (delivery->too_long) {
    reply.outcome = SkypeOutcome::TooLong;
  } else {
    reply = skype_reply_from_answer(delivery->answer);
    if (reply.ok() && request.check_echo && !take_query_value(reply.value, request.echo)) {
      skype_debug_info("skype", "Reply to request %u does not answer its query\n", delivery->number);
      reply.outcome = SkypeOutcome::Mismatch;
      reply.value.clear();
    }
  }
  run_handler(delivery->number, handler, reply);
  return FALSE;
}

gboolean request_timeout_cb(gpointer data) {
  const std::uint32_t number = GPOINTER_TO_UINT(data);
  PendingReply request;
  SkypeReplyHandler handler;
  bool rearm = false;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    auto entry = message_queue.find(number);
    if (entry == message_queue.end()) return FALSE;
    // Answered in time: the answer is on its way; this timer is done.
    if (entry->second.answered) {
      entry->second.timer = 0;
      return FALSE;
    }
    // A long answer is still arriving: it gets the time-out once more,
    // from a timer added once the lock is released.
    if (entry->second.arriving) {
      entry->second.arriving = false;
      entry->second.timer = 0;
      rearm = true;
    } else {
      request = std::move(entry->second);
      leave_table(request);
      message_queue.erase(entry);
      client_unresponsive = true;
    }
    timeout = reply_timeout;
  }
  if (rearm) {
    const guint timer = skype_host_timeout_add(static_cast<guint>(timeout.count()),
                                               request_timeout_cb, data);
    bool kept = false;
    {
      std::lock_guard<SkypeMutex> lock(mutex);
      auto entry = message_queue.find(number);
      kept = entry != message_queue.end() && !entry->second.answered;
      if (kept) entry->second.timer = timer;
    }
    // Answered or cancelled meanwhile: the timer has nothing left to do.
    if (!kept) skype_host_timeout_remove(timer);
    return FALSE;
  }
  skype_debug_warning("skype", "No reply to request %u in time\n", number);
  SkypeReply reply;
  reply.outcome = SkypeOutcome::TimedOut;
  run_handler(number, request.handler, reply);
  return FALSE;
}

SkypeRequestId start_request(const void *owner, const std::string &command, std::string echo,
                             bool check_echo, SkypeReplyHandler handler,
                             AttachStep attach = AttachStep::None, bool timed = true) {
  skype_assert_main_thread("skype_request");
  PendingReply replaced;  // destroyed after the lock is released
  std::uint32_t number = 0;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    PendingReply &entry = enter_request(number, replaced, owner, std::move(handler));
    entry.echo = std::move(echo);
    entry.check_echo = check_echo;
    entry.attach = attach;
    if (attach != AttachStep::None) ++attach_requests_unanswered;
    timeout = reply_timeout;
  }
  // The timer is added outside the lock (its callback takes it) and before
  // the command goes out, so no answer can have come when it is stored.
  // Main thread: nothing else removes the entry meanwhile, unless a host ran
  // the timer at once, and then the request has timed out already.
  if (timed) {
    const guint timer = skype_host_timeout_add(static_cast<guint>(timeout.count()),
                                               request_timeout_cb, GUINT_TO_POINTER(number));
    std::lock_guard<SkypeMutex> lock(mutex);
    auto entry = message_queue.find(number);
    if (entry != message_queue.end()) entry->second.timer = timer;
  }
  send_command_text("#" + std::to_string(number) + " " + command);
  return number;
}

constexpr std::string_view kGet = "GET ";

}  // namespace

SkypeRequestId skype_request_later(const void *owner, SkypeReplyHandler handler) {
  skype_assert_main_thread("skype_request_later");
  PendingReply replaced;  // destroyed after the lock is released
  std::uint32_t number = 0;
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    PendingReply &entry = enter_request(number, replaced, owner, std::move(handler));
    // Answered already: a reply that the client sends with this number is dropped.
    entry.answered = true;
  }
  // Handed over after the lock, like every answer; on the main thread,
  // where nothing takes the entry out meanwhile.
  auto delivery = std::make_unique<Delivery>(Delivery{number, std::string(), false});
  if (skype_main_loop_handoff(deliver_cb, delivery.get())) {
    delivery.release();
  } else {
    // No main loop to run it on: it never runs.
    PendingReply dropped;
    take_handler(number, &dropped);
  }
  return number;
}

SkypeRequestId skype_request(const void *owner, const std::string &command,
                             SkypeReplyHandler handler) {
  return start_request(owner, command, {}, false, std::move(handler));
}

SkypeRequestId skype_request_name(const void *owner, const std::string &program,
                                  SkypeReplyHandler handler) {
  return start_request(owner, "NAME " + program, {}, false, std::move(handler), AttachStep::Name,
                       false);
}

SkypeRequestId skype_request_protocol(const void *owner, unsigned protocol,
                                      SkypeReplyHandler handler) {
  return start_request(owner, "PROTOCOL " + std::to_string(protocol), {}, false,
                       std::move(handler), AttachStep::Protocol);
}

SkypeRequestId skype_query(const void *owner, const std::string &query, SkypeReplyHandler handler) {
  // The echo is the query without "GET ", then one space; a query of another
  // form has no value.
  std::string echo = query.compare(0, kGet.size(), kGet) == 0
                         ? query.substr(kGet.size()) + ' '
                         : std::string("\n");
  return start_request(owner, query, std::move(echo), true, std::move(handler));
}

SkypeRequestId skype_query_property(const void *owner, const char *object, const char *id,
                                    const char *property, SkypeReplyHandler handler) {
  if (object == nullptr || id == nullptr || property == nullptr)
    return skype_query(owner, "GET", std::move(handler));
  return skype_query(owner, std::string("GET ") + object + ' ' + id + ' ' + property,
                     std::move(handler));
}

void skype_request_cancel(SkypeRequestId id) {
  skype_assert_main_thread("skype_request_cancel");
  PendingReply request;
  take_handler(id, &request);
  if (request.timer != 0) skype_host_timeout_remove(request.timer);
}

void skype_requests_cancel_owner(const void *owner) {
  skype_assert_main_thread("skype_requests_cancel_owner");
  std::vector<PendingReply> cancelled;
  {
    std::lock_guard<SkypeMutex> lock(mutex);
    for (auto entry = message_queue.begin(); entry != message_queue.end();) {
      if (entry->second.owner == owner) {
        leave_table(entry->second);
        cancelled.push_back(std::move(entry->second));
        entry = message_queue.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  // Handlers (and what they hold) are destroyed here, outside the lock.
  for (const PendingReply &request : cancelled)
    if (request.timer != 0) skype_host_timeout_remove(request.timer);
}

std::size_t skype_requests_outstanding(const void *owner) {
  std::lock_guard<SkypeMutex> lock(mutex);
  std::size_t count = 0;
  for (const auto &entry : message_queue)
    if (owner == nullptr || entry.second.owner == owner) ++count;
  return count;
}
