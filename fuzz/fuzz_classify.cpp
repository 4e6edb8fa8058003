// SPDX-License-Identifier: GPL-2.0-or-later
// Classification of incoming messages and the matching of replies to
// requests, without X and without a libpurple core.
//
// Input: the first line holds the first request number (decimal; "" = 0);
// three requests are sent from there. Every further line is a message from
// the client. Then the harness's main loop runs: each request must have had
// exactly one outcome, from the first reply filed for its number (a value,
// or Skype's refusal for an "ERROR..." one), or the time-out when none came;
// every notification must have reached the handler, in order; text that is
// not UTF-8 arrives made valid.
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "fuzz/fuzz_support.h"

#include <eventloop.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace {

constexpr int kCommands = 3;

std::deque<std::string> &delivered = *new std::deque<std::string>;

gboolean record_notification(gpointer message) {
  auto *text = static_cast<gchar *>(message);
  fuzz::check_utf8("notification handed to the dispatcher", text);
  delivered.emplace_back(text);
  g_free(text);
  return FALSE;
}

// The main loop of this harness: callbacks wait until the harness runs them,
// the shortest interval first, then in the order they were added. The
// request time-outs, far longer than the hand-over's, come last.
struct Source {
  guint interval;
  GSourceFunc function;
  gpointer data;
};
std::map<guint, Source> &sources = *new std::map<guint, Source>;
guint last_source = 0;

guint add_source(guint interval, GSourceFunc function, gpointer data) {
  sources[++last_source] = Source{interval, function, data};
  return last_source;
}
gboolean remove_source(guint id) { return sources.erase(id) != 0; }
guint add_source_seconds(guint seconds, GSourceFunc function, gpointer data) {
  return add_source(seconds * 1000, function, data);
}
PurpleEventLoopUiOps loop_ops = {add_source, remove_source, nullptr, nullptr, nullptr,
                                 add_source_seconds, nullptr, nullptr, nullptr};

// Runs callbacks, those added meanwhile too, until none with an interval of
// at most `longest` is left. Every callback of the plugin runs once.
void run_sources(guint longest) {
  for (;;) {
    auto next = sources.end();
    for (auto s = sources.begin(); s != sources.end(); ++s)
      if (s->second.interval <= longest &&
          (next == sources.end() || s->second.interval < next->second.interval))
        next = s;
    if (next == sources.end()) return;
    const Source source = next->second;
    sources.erase(next);
    source.function(source.data);
  }
}

constexpr guint kReplyTimeoutMs = 10000;

// The outcomes each request's handler was given.
std::map<std::uint32_t, std::vector<SkypeReply>> &outcomes =
    *new std::map<std::uint32_t, std::vector<SkypeReply>>;

void discard(std::string) {}

bool set_up() {
  purple_eventloop_set_ui_ops(&loop_ops);
  skype_set_notification_handler(record_notification);
  skype_set_transport(discard);
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(kReplyTimeoutMs));
  return true;
}

// An independent reading of "#<digits><white space><reply>": the number and
// where the reply starts, or false.
bool expected_numbered(const std::string &message, std::uint32_t &number, std::size_t &start) {
  if (message.size() < 2 || message[0] != '#') return false;
  std::size_t end = 1;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == 1) return false;
  std::size_t first = message.find_first_not_of('0', 1);
  if (first == std::string::npos || first > end) first = end;
  if (end - first > 10) return false;
  const unsigned long long value = first == end ? 0 : std::stoull(message.substr(first, end - first));
  if (value > 0xFFFFFFFFull) return false;
  while (end < message.size() && std::strchr(" \t\n\v\f\r", message[end]) != nullptr) ++end;
  number = static_cast<std::uint32_t>(value);
  start = end;
  return true;
}

void check_parse(const std::string &message) {
  std::uint32_t number = 0, expected_number = 0;
  std::string_view reply;
  std::size_t start = 0;
  const bool parsed = skype_parse_numbered(message, number, reply);
  fuzz::require(parsed == expected_numbered(message, expected_number, start),
                "skype_parse_numbered accepts what it should not, or rejects a numbered message");
  if (!parsed) return;
  fuzz::require(number == expected_number, "wrong request number");
  if (reply != std::string_view(message).substr(start))
    std::fprintf(stderr, "message \"%s\": reply \"%.*s\", expected from %zu\n", message.c_str(),
                 static_cast<int>(reply.size()), reply.data(), start);
  fuzz::require(reply == std::string_view(message).substr(start), "wrong reply text");
}


// What the plugin makes of a message that is not UTF-8: the same made valid.
std::string as_utf8(const std::string &text) {
  GCharPtr valid(g_utf8_make_valid(text.c_str(), -1));
  return valid.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  std::vector<std::string> lines = fuzz::split_lines(data, size);

  const std::uint32_t first = static_cast<std::uint32_t>(std::strtoull(lines[0].c_str(), nullptr, 10));
  skype_messaging_set_next_number(first);
  std::uint32_t numbers[kCommands];
  // Handlers run on the harness's main loop, once `numbers` is filled in.
  for (std::uint32_t &number : numbers)
    number = skype_request(nullptr, "PING",
                           [&number](const SkypeReply &reply) { outcomes[number].push_back(reply); });
  fuzz::require(numbers[0] != 0xFFFFFFFFu && numbers[1] != 0xFFFFFFFFu && numbers[2] != 0xFFFFFFFFu,
                "request number 0xFFFFFFFF used");

  std::map<std::uint32_t, std::string> first_reply;
  std::deque<std::string> notifications;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string message = lines[i].substr(0, lines[i].find('\0'));  // as a C string
    check_parse(message);
    std::uint32_t number = 0;
    std::size_t start = 0;
    if (!message.empty() && message[0] != '#')
      notifications.push_back(message);
    else if (expected_numbered(message, number, start))
      first_reply.emplace(number, message.substr(start));  // a later one is dropped
    skype_message_received_from_client(message.c_str());
  }

  run_sources(kReplyTimeoutMs - 1);  // what the client's messages handed to the main loop
  run_sources(G_MAXUINT);            // the time-outs of requests still unanswered
  fuzz::require(sources.empty(), "a callback is left on the main loop");
  for (const std::uint32_t number : numbers) {
    const auto got = outcomes.find(number);
    fuzz::require(got != outcomes.end() && got->second.size() == 1,
                  "a request had no outcome, or more than one");
    const SkypeReply &reply = got->second[0];
    fuzz::check_utf8("value of a reply", reply.value);
    fuzz::check_utf8("error text of a reply", reply.error_text);
    const auto filed = first_reply.find(number);
    if (filed == first_reply.end()) {
      fuzz::require(reply.outcome == SkypeOutcome::TimedOut, "an unanswered request did not time out");
      continue;
    }
    const SkypeReply expected = skype_reply_from_answer(as_utf8(filed->second));
    fuzz::require(reply.outcome == expected.outcome && reply.value == expected.value &&
                      reply.error_number == expected.error_number &&
                      reply.error_text == expected.error_text,
                  "a request got another outcome than the first reply filed for it");
  }
  outcomes.clear();
  fuzz::require(delivered.size() == notifications.size(), "a notification was lost or invented");
  for (std::size_t i = 0; i < notifications.size(); ++i)
    fuzz::require(delivered[i] == as_utf8(notifications[i]), "a notification changed on its way");
  delivered.clear();
  return 0;
}
