#include "channel/skype_messaging.h"

#include <eventloop.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/skype_messaging_x11.h"

namespace {

// Guards message_queue and next_message_num. Never held while transmitting.
// Heap objects that are never destroyed: the I/O thread may file a reply
// while the host process is exiting.
std::mutex &mutex = *new std::mutex;
std::condition_variable &reply_filed = *new std::condition_variable;

using Clock = std::chrono::steady_clock;

// A command that waits for its reply: the reply once it arrived, and when
// waiting for it ends.
struct PendingReply {
  std::optional<std::string> reply;
  Clock::time_point deadline;
};

// One entry per started command whose reply has not been taken; the reply is
// set when it arrives. Replies for numbers nobody waits for are dropped, so
// the table holds at most one entry per waiting command.
std::unordered_map<std::uint32_t, PendingReply> &message_queue =
    *new std::unordered_map<std::uint32_t, PendingReply>;
std::uint32_t next_message_num = 0;
// Set when a wait ran out of time, cleared by the next message from the client.
bool client_unresponsive = false;

std::chrono::milliseconds reply_timeout{10000};
// How long a wait lasts while the client counts as unresponsive.
constexpr std::chrono::milliseconds kUnresponsiveGrace{100};
SkypeNotificationHandler notification_handler = nullptr;
SkypeTransport transport = send_message;

constexpr std::uint32_t kSkippedNumber = 0xFFFFFFFFu;

std::uint32_t take_message_number() {
  const std::uint32_t n = next_message_num;
  next_message_num = (n + 1 == kSkippedNumber) ? 0 : n + 1;
  return n;
}

bool begins_with_error(std::string_view reply) { return reply.substr(0, 5) == "ERROR"; }

void file_reply(std::string_view message) {
  std::uint32_t number = 0;
  std::string_view reply;
  if (!skype_parse_numbered(message, number, reply)) {
    skype_debug_warning("skype", "Dropping reply without a request number\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = message_queue.find(number);
    if (entry == message_queue.end()) {
      skype_debug_info("skype", "Dropping reply to request %u, which nobody waits for\n", number);
      return;
    }
    entry->second.reply.emplace(reply);  // a second reply replaces the first
  }
  reply_filed.notify_all();
}

gchar *vformat(const char *format, va_list args) { return g_strdup_vprintf(format, args); }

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

void skype_set_notification_handler(SkypeNotificationHandler handler) {
  notification_handler = handler;
}

void skype_set_transport(SkypeTransport replacement) {
  transport = replacement != nullptr ? replacement : send_message;
}

void skype_messaging_set_next_number(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex);
  next_message_num = (n == kSkippedNumber) ? 0 : n;
}

void skype_messaging_set_reply_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex);
  reply_timeout = timeout;
}

gchar *skype_send_message(const char *message_format, ...) {
  va_list args;
  va_start(args, message_format);
  GCharPtr command(vformat(message_format, args));
  va_end(args);
  return skype_send_message_finish(skype_send_message_start("%s", command.get()));
}

std::uint32_t skype_send_message_start(const char *message_format, ...) {
  va_list args;
  va_start(args, message_format);
  GCharPtr command(vformat(message_format, args));
  va_end(args);

  std::uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = take_message_number();
    // Registered before sending: a fast reply is never lost.
    message_queue[number] = PendingReply{std::nullopt, Clock::now() + reply_timeout};
  }
  skype_send_message_nowait("#%u %s", number, command.get());
  return number;
}

gchar *skype_send_message_finish(std::uint32_t number) {
  std::optional<std::string> reply;
  bool timed_out = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    auto entry = message_queue.find(number);
    if (entry == message_queue.end()) return g_strdup("");
    const Clock::time_point deadline = entry->second.deadline;
    const auto arrived = [number] {
      auto pending = message_queue.find(number);
      return pending == message_queue.end() || pending->second.reply.has_value();
    };
    // A client already known to hang is given only a moment: enough for one
    // that has recovered to be used again, too short to freeze the host.
    const Clock::time_point until =
        client_unresponsive ? std::min(deadline, Clock::now() + kUnresponsiveGrace) : deadline;
    // Reading the connection on this thread saves the wake-up by the I/O
    // thread; when that cannot be done, the I/O thread files the reply.
    lock.unlock();
    skype_channel_serve_until(until, [&] {
      std::lock_guard<std::mutex> relock(mutex);
      return arrived();
    });
    lock.lock();
    timed_out = !reply_filed.wait_until(lock, until, arrived);
    entry = message_queue.find(number);
    if (entry != message_queue.end()) {
      reply = std::move(entry->second.reply);
      message_queue.erase(entry);
    }
    if (timed_out && !reply) client_unresponsive = true;
  }
  if (timed_out && !reply)
    skype_debug_warning("skype", "No reply to request %u in time; not waiting for replies until the client speaks again\n", number);
  if (!reply || begins_with_error(*reply)) return g_strdup("");
  return g_strndup(reply->data(), reply->size());
}

bool skype_client_unresponsive() {
  std::lock_guard<std::mutex> lock(mutex);
  return client_unresponsive;
}

void skype_send_message_nowait(const char *message_format, ...) {
  va_list args;
  va_start(args, message_format);
  GCharPtr text(vformat(message_format, args));
  va_end(args);
  skype_debug_info("skype", "Sending: '%s'\n", text.get());
  transport(std::string(text.get()));
}

void skype_message_received_from_client(const char *orig_message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    client_unresponsive = false;
  }
  skype_message_received(orig_message);
}

void skype_message_received(const char *orig_message) {
  if (orig_message == nullptr || orig_message[0] == '\0') return;
  // Any X client can send us anything: from here on every reply and
  // notification is valid UTF-8, whatever libpurple is handed later.
  GCharPtr repaired;
  if (!g_utf8_validate(orig_message, -1, nullptr)) repaired.reset(g_utf8_make_valid(orig_message, -1));
  const char *message = repaired ? repaired.get() : orig_message;
  skype_debug_info("skype", "Received: %s\n", message);
  if (message[0] == '#') {
    file_reply(message);
    return;
  }
  if (notification_handler == nullptr || purple_eventloop_get_ui_ops() == nullptr) return;
  // In the same queue as the debug lines, so the log shows them in order.
  gchar *copy = repaired ? repaired.release() : g_strdup(message);
  if (!skype_main_loop_handoff(notification_handler, copy, std::strlen(copy))) g_free(copy);
}
