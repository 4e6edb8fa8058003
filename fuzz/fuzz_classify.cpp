// Classification of incoming messages and the matching of replies to
// waiting commands, without X and without a libpurple core.
//
// Input: the first line holds the first request number (decimal; "" = 0);
// three commands are started from there. Every further line is a message
// from the client. Then the three commands are finished and each must give
// the last reply filed for its number ("" for none or an "ERROR..." one), and
// every notification must have reached the handler, in order; text that is
// not UTF-8 arrives made valid.
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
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

// The main loop of this harness runs every callback at once.
guint run_at_once(guint, GSourceFunc function, gpointer data) {
  function(data);
  return 1;
}
gboolean remove_nothing(guint) { return TRUE; }
PurpleEventLoopUiOps loop_ops = {run_at_once, remove_nothing, nullptr, nullptr, nullptr,
                                 run_at_once, nullptr, nullptr, nullptr};

void discard(std::string) {}

bool set_up() {
  purple_eventloop_set_ui_ops(&loop_ops);
  skype_set_notification_handler(record_notification);
  skype_set_transport(discard);
  // Every reply is filed before its command is finished: nothing waits.
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(0));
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
  for (std::uint32_t &number : numbers) number = skype_send_message_start("PING");
  fuzz::require(numbers[0] != 0xFFFFFFFFu && numbers[1] != 0xFFFFFFFFu && numbers[2] != 0xFFFFFFFFu,
                "request number 0xFFFFFFFF used");

  std::map<std::uint32_t, std::string> last_reply;
  std::deque<std::string> notifications;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string message = lines[i].substr(0, lines[i].find('\0'));  // as a C string
    check_parse(message);
    std::uint32_t number = 0;
    std::size_t start = 0;
    if (!message.empty() && message[0] != '#')
      notifications.push_back(message);
    else if (expected_numbered(message, number, start))
      last_reply[number] = message.substr(start);
    skype_message_received_from_client(message.c_str());
  }

  for (const std::uint32_t number : numbers) {
    gchar *reply = skype_send_message_finish(number);
    fuzz::check_utf8("reply to a command", reply);
    const auto filed = last_reply.find(number);
    std::string expected = filed == last_reply.end() ? "" : filed->second;
    if (expected.compare(0, 5, "ERROR") == 0) expected.clear();
    fuzz::require(as_utf8(expected) == reply, "a command got another reply than the last one filed for it");
    g_free(reply);
  }
  fuzz::require(delivered.size() == notifications.size(), "a notification was lost or invented");
  for (std::size_t i = 0; i < notifications.size(); ++i)
    fuzz::require(delivered[i] == as_utf8(notifications[i]), "a notification changed on its way");
  delivered.clear();
  return 0;
}
