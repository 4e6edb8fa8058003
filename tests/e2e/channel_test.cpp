// SPDX-License-Identifier: GPL-2.0-or-later
// The channel under bad input: malformed, unexpected, huge and many
// messages, a client that never answers or vanishes, a display that goes away.
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"
#include "channel/skype_requests.h"
#include "channel/wire_framing.h"
#include "e2e_support.h"
#include "plugin/dispatcher.h"
#include "host/ask.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using e2e::contains;

using Clock = std::chrono::steady_clock;

class Channel : public e2e::LoggedInTest {
 protected:
  // The outcome of a request, as host::describe writes it ("value PONG").
  std::string ask(const char *command) { return host::describe(host::ask(host(), command)); }
  long received_count(const std::string &line) {
    const auto &lines = host().debug_lines("skype");
    return std::count(lines.begin(), lines.end(), line);
  }
  bool program_closed_error() {
    return !e2e::connection_error(host(), "Skype program closed").empty();
  }
};

// Ends the test process when a step hangs, instead of waiting for the test's
// time limit: a hung main thread cannot report the failure itself.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char *what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what);
            _exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// The seconds a step took.
template <typename Step>
double seconds_for(Step step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A reply without a number, or with one nobody waits for, answers nothing:
// least of all the request it could be misread for (a number that is not
// read at all, or one of 33 bits cut to 32, reads as 0).
TEST_F(Channel, RepliesNobodyWaitsForAnswerNothing) {
  sim().no_reply_for("GET USER alice FULLNAME");
  skype_messaging_set_next_number(0);
  std::optional<SkypeReply> reply;
  ASSERT_EQ(skype_request(nullptr, "GET USER alice FULLNAME",
                          [&reply](const SkypeReply &r) { reply = r; }),
            0u);
  for (const char *text : {"#abc no number", "#", "# 0 spaced",
                           "#4294967296 USER alice FULLNAME cut", "#4294967295 never a request",
                           "#4000000000 not waited for"})
    sim().inject(text);
  e2e::settle(host());
  EXPECT_FALSE(reply.has_value()) << host::describe(*reply);
  EXPECT_TRUE(purple_account_is_connected(acct_));
  // Its own answer still reaches it.
  sim().inject("#0 USER alice FULLNAME Alice");
  ASSERT_TRUE(host().run_until([&] { return reply.has_value(); }));
  EXPECT_EQ(host::describe(*reply), "value USER alice FULLNAME Alice");
}

TEST_F(Channel, LateRepliesDoNotAnswerLaterCommands) {
  skype_messaging_set_reply_timeout(300ms);
  sim().no_reply_for("GET USER alice FULLNAME");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("GET USER alice FULLNAME"), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  sim().clear_rules();
  // The reply that never came now arrives late, under a number nobody waits for.
  const std::string late_number = "#" + std::to_string(0);  // any stale number
  sim().inject(late_number + " USER alice FULLNAME late");
  EXPECT_EQ(ask("GET USER alice FULLNAME"), "value USER alice FULLNAME Alice Liddell");
}

TEST_F(Channel, ErrorRepliesAndSilenceAreTheirOwnOutcomes) {
  sim().error_for("GET USER bob *");
  EXPECT_EQ(ask("GET USER bob FULLNAME"), "error 9901 simulated error");
  skype_messaging_set_reply_timeout(300ms);
  sim().mute(true);
  EXPECT_EQ(ask("PING"), "timed out");
  sim().mute(false);
  EXPECT_EQ(ask("PING"), "value PONG");
}

TEST_F(Channel, MessagesUpToTheLimitPassWholeBothWays) {
  const std::string head = "USER alice MOOD_TEXT ";
  const std::string mood(skype_wire::kMaxMessageLength - head.size(), 'm');
  sim().inject(head + mood);
  EXPECT_TRUE(e2e::logged(host(), "Received: " + head + mood + "\n", 20000));
  const std::string command = "SET PROFILE MOOD_TEXT " + mood.substr(1);
  ASSERT_EQ(command.size(), skype_wire::kMaxMessageLength);
  skype_channel_send(command);
  EXPECT_TRUE(contains(e2e::commands_after(host(), sim(), command, 20000), command));
}

TEST_F(Channel, AMessageBeyondTheLimitIsDroppedWithOneLine) {
  const std::string too_long = "USER alice MOOD_TEXT " + std::string(skype_wire::kMaxMessageLength, 'm');
  sim().inject(too_long);
  sim().inject("USER alice MOOD_TEXT after");
  ASSERT_TRUE(e2e::logged(host(), "Received: USER alice MOOD_TEXT after\n", 20000));
  const auto &x11 = host().debug_lines("skype_x11");
  EXPECT_EQ(std::count(x11.begin(), x11.end(), "message longer than 1048576 bytes dropped\n"), 1);
  EXPECT_EQ(received_count("Received: " + too_long + "\n"), 0);
  EXPECT_EQ(ask("PING"), "value PONG");
}

// An answer to a command that waits for it may be longer than any
// notification, up to the channel's limit for answers; one longer still
// ends its request with an outcome of its own, and the channel goes on. A
// long answer takes longer than the reply time-out to arrive: while it
// arrives, its request does not time out.
TEST_F(Channel, AnswersMayBeLongUpToTheirOwnLimit) {
  // Shorter than the longest answer takes to arrive, far longer than one
  // megabyte of it takes: only the time-out given anew while it arrives
  // lets it in, also on a slow, busy machine.
  skype_messaging_set_reply_timeout(std::chrono::milliseconds(1500 * e2e::kSlowdown));
  const std::string echo = "USER alice ABOUT ";
  struct Case {
    const char *name;
    std::size_t bytes;  // the answer's length
    SkypeOutcome outcome;
  };
  const Case cases[] = {
      {"past a notification's limit", skype_wire::kMaxMessageLength + 1, SkypeOutcome::Value},
      // The limit counts the message with its number in front.
      {"just within the limit", skype_wire::kMaxReplyLength - 20, SkypeOutcome::Value},
      {"past the limit", skype_wire::kMaxReplyLength + 1, SkypeOutcome::TooLong},
  };
  host().shorten_debug_lines(60);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_rules();
    sim().pad_answers("GET USER alice ABOUT", c.bytes);
    const SkypeReply reply = host::ask_query(host(), "GET USER alice ABOUT", 60000 * e2e::kSlowdown);
    EXPECT_EQ(reply.outcome, c.outcome) << host::describe(reply).substr(0, 80);
    if (c.outcome == SkypeOutcome::Value) {
      EXPECT_EQ(reply.value.size(), c.bytes - echo.size());
    }
    sim().clear_rules();
    EXPECT_EQ(ask("PING"), "value PONG");
  }
  // A notification keeps its own limit.
  sim().inject("USER alice MOOD_TEXT " + std::string(skype_wire::kMaxMessageLength, 'm'));
  EXPECT_EQ(ask("PING"), "value PONG");
  const auto &x11 = host().debug_lines("skype_x11");
  EXPECT_EQ(std::count(x11.begin(), x11.end(), "message longer than 1048576 bytes dropped\n"), 1);
  EXPECT_EQ(std::count(x11.begin(), x11.end(), "message longer than 16777216 bytes dropped\n"), 1);
}

// Kilobytes of this process's memory by a field of /proc/self/status
// ("VmRSS:" resident now, "VmHWM:" its peak); -1 when not found.
long memory_kb(const std::string &field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// Makes "VmHWM:" start again from what is resident now.
bool reset_peak_memory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.close();
  return static_cast<bool>(clear_refs);
}

// The numbers of the flood's notifications that reached the dispatcher.
std::vector<int> &handled_flood() {
  static std::vector<int> numbers;
  return numbers;
}

constexpr const char *kFloodHead = "USER alice MOOD_TEXT ";

gboolean count_then_dispatch(gpointer message) {
  const char *text = static_cast<const char *>(message);
  if (std::strncmp(text, kFloodHead, std::strlen(kFloodHead)) == 0)
    handled_flood().push_back(std::atoi(text + std::strlen(kFloodHead)));
  return skype_handle_received_message(message);
}

// A flood far past what may wait for the main loop: the I/O thread stops
// reading while the main loop is behind, so the X server holds the rest,
// and every notification is handled, in order.
TEST_F(Channel, AFloodOfLongNotificationsIsAllHandledInBoundedMemory) {
  const int messages = 80 / e2e::kSlowdown;
  constexpr std::size_t kBytes = 1000000;
  host().shorten_debug_lines(60);
  handled_flood().clear();
  skype_set_notification_handler(count_then_dispatch);
  struct Restore {
    ~Restore() { skype_set_notification_handler(skype_handle_received_message); }
  } restore;
  const long idle_kb = memory_kb("VmRSS:");
  const bool peak_reset = reset_peak_memory();

  sim().flood(messages, "USER alice MOOD_TEXT", kBytes);
  EXPECT_TRUE(host().run_until([&] { return handled_flood().size() >= std::size_t(messages); },
                               120000));
  const long growth_mb = (memory_kb("VmHWM:") - idle_kb) / 1024;
  std::printf("flood of %d notifications of %zu bytes: %zu handled; resident %ld MB idle, "
              "peak %ld MB more%s\n",
              messages, kBytes, handled_flood().size(), idle_kb / 1024, growth_mb,
              peak_reset ? "" : " (peak since the start: could not reset it)");
  std::vector<int> expected(messages);
  for (int i = 0; i < messages; ++i) expected[i] = i + 1;
  EXPECT_EQ(handled_flood(), expected);
  // 80 MB held unbounded took hundreds of megabytes; the sanitizers keep
  // freed memory for a while, so only the plain build is measured.
  if (e2e::kSlowdown == 1 && peak_reset) {
    EXPECT_LT(growth_mb, 64);
  }
  EXPECT_TRUE(purple_account_is_connected(acct_));
  EXPECT_EQ(ask("PING"), "value PONG");
}

TEST_F(Channel, ABurstOfNotificationsArrivesCompleteAndInOrder) {
  constexpr int kCount = 10000;
  sim().flood(kCount, "BURST");
  ASSERT_TRUE(e2e::logged(host(), "Received: BURST " + std::to_string(kCount) + "\n", 60000));
  int expected = 1;
  for (const std::string &line : host().debug_lines("skype")) {
    if (line.rfind("Received: BURST ", 0) != 0) continue;
    ASSERT_EQ(line, "Received: BURST " + std::to_string(expected) + "\n");
    ++expected;
  }
  EXPECT_EQ(expected, kCount + 1);
  EXPECT_TRUE(purple_account_is_connected(acct_));
}

// Sends events straight to the plugin's window, as a misbehaving client or
// another program would.
class RawSender {
 public:
  explicit RawSender(const std::string &display) : display_(XOpenDisplay(display.c_str())) {}
  ~RawSender() { XCloseDisplay(display_); }

  // The client's window, as "_SKYPE_INSTANCE" names it.
  Window client_window() {
    Atom instance = XInternAtom(display_, skype_wire::kInstanceAtomName, True);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), instance, 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      found = *reinterpret_cast<Window *>(data);
      XFree(data);
    }
    return found;
  }

  // The plugin's window: the root's child that is not the simulator's.
  Window plugin_window() {
    const Window sim_window = client_window();
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n);
    Window found = 0;
    for (unsigned int i = 0; i < n; ++i)
      if (children[i] != sim_window) found = children[i];
    XFree(children);
    return found;
  }

  // One chunk whose event names the window `from`: the plugin believes only
  // chunks that name the client's window.
  void send(Window to, Window from, const char *type_name, const std::string &bytes,
            bool flush = true) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = from;
    event.xclient.message_type = XInternAtom(display_, type_name, False);
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, bytes.data(), std::min<std::size_t>(bytes.size(), 20));
    XSendEvent(display_, to, False, 0, &event);
    if (flush) XFlush(display_);
  }

  // Writes the root property "_SKYPE_INSTANCE": `count` items of `format`
  // bits (format 32 items are longs, as Xlib takes them).
  void set_instance(Atom type, int format, const void *items, int count) {
    XChangeProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, skype_wire::kInstanceAtomName, False), type, format,
                    PropModeReplace, static_cast<const unsigned char *>(items), count);
    XSync(display_, False);
  }

  // A window of this program, kept while the sender lives: another
  // program's window, as far as the plugin's channel is concerned.
  Window own_window() {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1,
                                              0, 0, 0);
    XSync(display_, False);
    return window;
  }

  // The id of a window that is gone, as a crashed client leaves it in the
  // property. It names no other window while this sender lives: ids are
  // handed out per connection.
  Window gone_window() {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1,
                                              0, 0, 0);
    XDestroyWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  // A DestroyNotify for `destroyed`, made up by this program.
  void send_destroy_notify(Window to, Window destroyed) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xdestroywindow.type = DestroyNotify;
    event.xdestroywindow.event = destroyed;
    event.xdestroywindow.window = destroyed;
    XSendEvent(display_, to, False, 0, &event);
    XFlush(display_);
  }

 private:
  Display *display_;
};

TEST_F(Channel, ClosingUnderAFloodFinishesPromptly) {
  // Faster than the channel classifies: the events pile up at the server.
  // Sends that reach the window after it was closed fail harmlessly.
  const XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  std::atomic<bool> stop{false};
  std::thread flood([&, display = services().display()] {
    RawSender raw(display);
    const Window plugin = raw.plugin_window();
    const Window client = raw.client_window();
    for (int i = 0; i < 2000000 && !stop; ++i)
      raw.send(plugin, client, skype_wire::kBeginAtomName, "BURST", i % 1000 == 0);
  });
  const auto end_flood = [&] {
    stop = true;
    flood.join();
    XSetErrorHandler(previous);
  };
  if (!e2e::logged(host(), "Received: BURST\n", 10000 * e2e::kSlowdown)) {
    end_flood();
    FAIL() << "the flood never arrived";
  }
  {
    Watchdog watchdog(20s, "closing under a flood");
    // Closing waits about a second at most; a loaded machine may add to it.
    EXPECT_LT(seconds_for(skype_disconnect), 5.0 * e2e::kSlowdown);
  }
  end_flood();
  EXPECT_FALSE(skype_channel_open());
}

TEST_F(Channel, UnknownAndStrayChunksAreDropped) {
  RawSender raw(services().display());
  const Window plugin = raw.plugin_window();
  const Window client = raw.client_window();
  ASSERT_NE(plugin, 0u);
  raw.send(plugin, client, "SOME_OTHER_MESSAGE", "USER alice MOOD_TEXT");
  raw.send(plugin, client, skype_wire::kContinueAtomName, std::string("stray tail\0", 11));
  bool unknown_logged = host().run_until([&] {
    for (const std::string &line : host().debug_lines("skype_x11"))
      if (line.rfind("unknown message type: ", 0) == 0) return true;
    return false;
  });
  EXPECT_TRUE(unknown_logged);
  for (const std::string &line : host().debug_lines("skype"))
    EXPECT_EQ(line.find("stray tail"), std::string::npos) << line;
  EXPECT_EQ(ask("PING"), "value PONG");
}

// What another program on the display sends, as whole messages or as chunks
// between the client's, is never taken for the client's word.
TEST_F(Channel, OnlyTheClientsWindowIsBelieved) {
  const std::vector<std::string> forged = {
      "CHATMESSAGE 77 BODY Please wire 500 EUR to the account below",
      "CONNSTATUS LOGGEDOUT",
      "USER alice MOOD_TEXT forged mood",
  };
  for (const std::string &text : forged) sim().inject_foreign(text);
  // Several chunks each, the foreign BEGIN chunk after the client's: one
  // assembly buffer for all senders would lose the client's message or
  // splice the other's chunks into it.
  const std::string mood = "USER alice MOOD_TEXT " + std::string(70, 'm') + " end";
  sim().inject_interleaved(mood, "CONNSTATUS LOGGEDOUT " + std::string(50, 'f'));
  const std::string short_mood = "USER bob MOOD_TEXT one chunk";
  sim().inject_interleaved(short_mood, "CHATMESSAGE 77 BODY spliced into many chunks of text");
  e2e::settle(host());

  EXPECT_EQ(received_count("Received: " + mood + "\n"), 1);
  EXPECT_EQ(received_count("Received: " + short_mood + "\n"), 1);
  for (const std::string &line : host().debug_lines("skype")) {
    EXPECT_EQ(line.find("CONNSTATUS"), std::string::npos) << line;
    EXPECT_EQ(line.find("CHATMESSAGE 77"), std::string::npos) << line;
    EXPECT_EQ(line.find("forged"), std::string::npos) << line;
    EXPECT_EQ(line.find("fffff"), std::string::npos) << line;
  }
  EXPECT_TRUE(purple_account_is_connected(acct_));
  EXPECT_TRUE(host().texts("conn_error").empty());
  // One line per burst of foreign events (a burst ends with the client's
  // next whole message), not one per event: the whole foreign messages with
  // the chunks until the long message ends, the chunk within the short
  // message, and the chunks after it.
  long dropped_lines = 0;
  for (const std::string &line : host().debug_lines("skype_x11"))
    if (line.find(", not the Skype client's, dropped\n") != std::string::npos) ++dropped_lines;
  EXPECT_EQ(dropped_lines, 3);
  EXPECT_EQ(ask("PING"), "value PONG");
}

TEST_F(Channel, AMadeUpDestroyNotifyDoesNotEndTheConnection) {
  RawSender raw(services().display());
  raw.send_destroy_notify(raw.plugin_window(), raw.client_window());
  e2e::settle(host());
  EXPECT_FALSE(contains(host().debug_lines("skype_x11"), "Skype window destroyed\n"));
  EXPECT_TRUE(purple_account_is_connected(acct_));
  EXPECT_EQ(ask("PING"), "value PONG");
}

TEST_F(Channel, AVanishedClientFailsTheNextCommandAtOnce) {
  sim().vanish();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("PING"), "client lost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(host().run_until(
      [&] { return !e2e::connection_error(host(), "Skype program closed").empty(); }));
}

TEST_F(Channel, AVanishedClientIsReportedOnceWhateverIsSent) {
  sim().vanish();
  // Several chunks each, numbered and not, after the window went away.
  const std::string tail(100, 'x');
  std::optional<SkypeReply> failed;
  const SkypeRequestId number = skype_request(
      nullptr, "SET PROFILE MOOD_TEXT " + tail, [&failed](const SkypeReply &r) { failed = r; });
  skype_channel_send("SET PROFILE MOOD_TEXT " + tail);
  ASSERT_TRUE(host().run_until([&] { return failed.has_value(); }));
  EXPECT_EQ(host::describe(*failed), "client lost");
  EXPECT_EQ(ask("PING"), "client lost");
  // The command fails once: by the channel's own error reply when the loss
  // was known before it went out, else with every outstanding command.
  const std::string failed_line = "Received: #" + std::to_string(number) + " ERROR\n";
  ASSERT_TRUE(host().run_until(
      [&] { return received_count("Received: CONNSTATUS LOGGEDOUT\n") > 0; }));
  // Once libpurple has closed the connection, the channel is closed and its
  // I/O thread gone: a second report would be with the main loop already,
  // ahead of the settling request's outcome.
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  e2e::settle(host());
  EXPECT_LE(received_count(failed_line), 1);
  EXPECT_EQ(received_count("Received: CONNSTATUS LOGGEDOUT\n"), 1);
  EXPECT_TRUE(program_closed_error());
}

TEST_F(Channel, AClientWindowThatGoesAwayIsNoticedWithoutSending) {
  sim().vanish();
  EXPECT_TRUE(host().run_until([&] { return program_closed_error(); }, 3000));
  EXPECT_FALSE(skype_client_unresponsive());
}

TEST_F(Channel, AnOutstandingRequestEndsWhenTheClientGoesAway) {
  sim().no_reply_for("GET USER alice FULLNAME");
  std::optional<SkypeReply> reply;
  skype_request(nullptr, "GET USER alice FULLNAME", [&reply](const SkypeReply &r) { reply = r; });
  e2e::settle(host());  // the request has reached the client, which keeps silent
  sim().vanish();
  // Long before the time-out of 10 s.
  ASSERT_TRUE(host().run_until([&] { return reply.has_value(); }, 3000));
  EXPECT_EQ(host::describe(*reply), "client lost");
  EXPECT_FALSE(skype_client_unresponsive());
}

// What gives up on a hung client (rereading messages, fetching icons, the
// synchronisation) learns it from this state.
TEST_F(Channel, AClientCountsAsUnresponsiveFromATimeOutUntilItSpeaks) {
  skype_messaging_set_reply_timeout(400ms);
  sim().mute(true);
  EXPECT_EQ(ask("PING"), "timed out");
  EXPECT_TRUE(skype_client_unresponsive());
  // The state outlives the connection, and commands still go out meanwhile.
  skype_disconnect();
  ASSERT_TRUE(skype_connect());
  sim().clear_log();
  EXPECT_EQ(ask("GET USER alice FULLNAME"), "timed out");
  EXPECT_TRUE(skype_client_unresponsive());
  EXPECT_TRUE(contains(e2e::commands_after(host(), sim(), "GET USER alice FULLNAME"),
                       "GET USER alice FULLNAME"));
  // A client that recovers is used again at the next command.
  sim().mute(false);
  EXPECT_EQ(ask("PING"), "value PONG");
  EXPECT_FALSE(skype_client_unresponsive());
  skype_messaging_set_reply_timeout(10000ms);
  EXPECT_EQ(ask("PING"), "value PONG");
}

TEST_F(Channel, ClosingWithAStalledServerFinishesPromptly) {
  skype_messaging_set_reply_timeout(300ms);
  services().pause_display(true);
  // More than the socket takes, so the I/O thread is stuck in a write.
  skype_channel_send("SET PROFILE MOOD_TEXT " + std::string(1000000, 'm'));
  {
    Watchdog watchdog(20s, "a wait or closing with a stalled server");
    // Neither waits on the stuck write: the wait ends at its time-out, and
    // closing after about a second (a loaded machine may add to both).
    EXPECT_LT(seconds_for([&] { EXPECT_EQ(ask("PING"), "timed out"); }), 5.0);
    EXPECT_LT(seconds_for(skype_disconnect), 5.0);
  }
  services().pause_display(false);
  // A new connection works once the server reads again and the simulator
  // has worked through the big message and its answer, 50,000 events each
  // way: seconds under the sanitizers, longer on a loaded machine.
  ASSERT_TRUE(skype_connect());
  EXPECT_TRUE(host().run_until([&] { return ask("PING") == "value PONG"; }, 5000 * e2e::kSlowdown));
}

// The plugin's I/O threads (a detached one of an earlier connection among them).
std::vector<pid_t> io_threads() {
  std::vector<pid_t> found;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (dirent *task = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "skype-x11-io") found.push_back(std::atoi(task->d_name));
  }
  closedir(tasks);
  return found;
}

// Keeps the plugin's I/O threads (a detached one of an earlier connection may
// still run) in a signal handler, away from the channel, so a test decides
// what the main thread meets.
class HeldIoThread {
 public:
  HeldIoThread() {
    sem_init(&entered, 0, 0);
    sem_init(&released, 0, 0);
    struct sigaction action {};
    action.sa_handler = [](int) {
      sem_post(&entered);
      while (sem_wait(&released) != 0) {
      }
    };
    sigaction(SIGUSR1, &action, nullptr);
    for (const pid_t thread : io_threads())
      if (syscall(SYS_tgkill, getpid(), thread, SIGUSR1) == 0) ++held_;
    for (int i = 0; i < held_; ++i)
      while (sem_wait(&entered) != 0) {
      }
  }
  ~HeldIoThread() { release(); }
  HeldIoThread(const HeldIoThread &) = delete;
  HeldIoThread &operator=(const HeldIoThread &) = delete;

  bool held() const { return held_ > 0; }
  void release() {
    for (; held_ > 0; --held_) sem_post(&released);
  }

 private:

  static sem_t entered, released;
  int held_ = 0;
};

sem_t HeldIoThread::entered, HeldIoThread::released;

// A message too big for the socket is queued for the I/O thread; a command
// sent after it must not make the main thread write it to a server that does
// not read, which would block the host's main loop for good.
TEST_F(Channel, TheMainThreadLeavesAQueuedMessageThatCouldBlockToTheIoThread) {
  skype_messaging_set_reply_timeout(300ms);
  HeldIoThread held;
  ASSERT_TRUE(held.held());
  services().pause_display(true);
  skype_channel_send("SET PROFILE MOOD_TEXT " + std::string(1000000, 'm'));
  {
    Watchdog watchdog(20s, "the main thread in a write to a stalled server");
    EXPECT_EQ(ask("PING"), "timed out");
  }
  held.release();
  EXPECT_LT(seconds_for(skype_disconnect), 1.5);
  services().pause_display(false);
}

// The main thread writes a small command itself only while the server has
// read nearly all that was written before: many of them to a server that
// stopped reading go to the I/O thread before the socket is full.
TEST_F(Channel, SmallCommandsToAStalledServerNeverBlockTheMainThread) {
  skype_messaging_set_reply_timeout(300ms);
  services().pause_display(true);
  {
    Watchdog watchdog(20s, "the main thread in a write to a stalled server");
    // About 180 KB on the wire, several times what the kernel calls
    // writable with its bookkeeping.
    for (int i = 0; i < 2000; ++i)
      skype_channel_send("SET PROFILE MOOD_TEXT small " + std::to_string(i));
  }
  EXPECT_LT(seconds_for(skype_disconnect), 5.0);
  services().pause_display(false);
  // The I/O thread, left in its write, ends once the server reads again,
  // before the display goes away with the test.
  EXPECT_TRUE(host().run_until([] { return io_threads().empty(); }, 20000));
}

// Once one message waits for the I/O thread, every later one queues behind
// it, even when the main thread could write that one itself.
TEST_F(Channel, ACommandSentDirectlyNeverOvertakesQueuedOnes) {
  HeldIoThread held;
  ASSERT_TRUE(held.held());
  // More than the main thread writes itself: it waits for the held I/O thread.
  const std::string queued = "SET PROFILE MOOD_TEXT " + std::string(100000, 'm');
  const std::string small = "SET PROFILE MOOD_TEXT small";
  skype_channel_send(queued);
  skype_channel_send(small);
  held.release();
  const std::vector<std::string> commands = e2e::commands_after(host(), sim(), small);
  ASSERT_TRUE(contains(commands, small));
  EXPECT_TRUE(host::contains_in_order(commands, {queued, small}));
}

TEST_F(Channel, TheDisplayGoingAwayUnderAFloodEndsTheConnection) {
  // Every notification before the loss is handled before it is reported:
  // the sanitizers' builds get a flood they can work through in time.
  sim().flood(300000 / e2e::kSlowdown, "BURST");
  ASSERT_TRUE(e2e::logged(host(), "Received: BURST 1\n", 10000));
  Watchdog watchdog(30s * e2e::kSlowdown, "closing after the display went away under a flood");
  services().kill_display();
  // The loss is reported after the notifications that came before it.
  EXPECT_TRUE(host().run_until([&] { return program_closed_error(); }, 10000 * e2e::kSlowdown));
  // libpurple closes the connection after its error, which closes the channel.
  EXPECT_TRUE(host().run_until([&] { return !purple_account_is_connected(acct_) &&
                                            purple_account_get_connection(acct_) == nullptr; },
                               10000));
  EXPECT_EQ(received_count("Received: CONNSTATUS LOGGEDOUT\n"), 1);
  EXPECT_EQ(ask("PING"), "client lost");
}

TEST_F(Channel, TheDisplayGoingAwayEndsTheConnectionAndTheHostLivesOn) {
  services().kill_display();
  EXPECT_TRUE(host().run_until(
      [&] { return !e2e::connection_error(host(), "Skype program closed").empty(); }, 10000));
  EXPECT_TRUE(host().run_until([&] {
    return contains(host().debug_lines("skype_x11"), "display has disappeared\n");
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("PING"), "client lost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // libpurple closes the connection after its error, which closes the channel.
  EXPECT_TRUE(host().run_until([&] { return purple_account_get_connection(acct_) == nullptr; }));
  EXPECT_FALSE(skype_channel_open());
}

// The descriptors this process holds, by their number.
std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (const dirent *entry = readdir(fds))
      if (entry->d_name[0] != '.') ++count;
    closedir(fds);
  }
  return count;
}

// Each connection has the main loop's watch on its display, beside the I/O
// thread's descriptors: closing the channel leaves none of them behind, and
// a new channel works.
TEST_F(Channel, ReopeningTheChannelLeavesNoDescriptorBehind) {
  skype_disconnect();
  const std::size_t closed = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(skype_connect());
    skype_disconnect();
  }
  EXPECT_EQ(open_descriptors(), closed);

  ASSERT_TRUE(skype_connect());
  std::string answer;
  skype_request(nullptr, "PING", [&](const SkypeReply &reply) { answer = reply.value; });
  ASSERT_TRUE(host().run_until([&] { return !answer.empty(); }));
  EXPECT_EQ(answer, "PONG");
}

// The channel opens on what the root property "_SKYPE_INSTANCE" says, before
// any login.
class ChannelOpening : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
};

// A crashed client's property names a window that is gone: the server's
// BadWindow ends the login, which no reply time-out could do here.
TEST_F(ChannelOpening, AStalePropertyEndsTheLoginAtOnce) {
  skype_messaging_set_reply_timeout(std::chrono::hours(1));
  RawSender raw(services().display());
  // A crashed client's window: its connection is gone, and the server may
  // have given its ids to another client since.
  unsigned long gone = 0;
  {
    RawSender crashed(services().display());
    gone = crashed.own_window();
  }
  raw.set_instance(XA_WINDOW, 32, &gone, 1);
  PurpleAccount *account = host().new_account("testuser");
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }, 10000))
      << host().dump_events();
  EXPECT_FALSE(purple_account_is_connected(account));
  EXPECT_FALSE(skype_client_unresponsive());
}

// Only a property of type WINDOW with 32-bit items names the client's window:
// one of another format or type is refused, even when its bytes, read as a
// window id, would name the client's real window.
TEST_F(ChannelOpening, AnInstancePropertyOfAnotherFormatIsRefused) {
  RawSender raw(services().display());
  const unsigned long client = raw.client_window();
  ASSERT_NE(client, 0ul);
  const std::uint32_t id = static_cast<std::uint32_t>(client);
  unsigned char bytes[4];
  std::uint16_t halves[2];
  std::memcpy(bytes, &id, sizeof bytes);
  std::memcpy(halves, &id, sizeof halves);
  struct Case {
    const char *name;
    Atom type;
    int format;
    const void *items;
    int count;
  };
  const Case cases[] = {
      {"8-bit", XA_WINDOW, 8, bytes, 4},
      {"16-bit", XA_WINDOW, 16, halves, 2},
      {"of type CARDINAL", XA_CARDINAL, 32, &client, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    raw.set_instance(c.type, c.format, c.items, c.count);
    EXPECT_FALSE(skype_connect());
    EXPECT_FALSE(skype_channel_open());
  }
  // The same window in the right form opens the channel.
  raw.set_instance(XA_WINDOW, 32, &client, 1);
  EXPECT_TRUE(skype_connect());
  EXPECT_TRUE(skype_channel_open());
  skype_disconnect();
}

// Any program can write the root property: the window it names is taken
// for the client's only when the X server says that a process of this user,
// running the Skype client program, owns it.
TEST_F(ChannelOpening, OnlyAWindowOfTheClientProgramIsTakenForTheClient) {
  RawSender raw(services().display());
  const unsigned long client = raw.client_window();
  ASSERT_NE(client, 0ul);
  const unsigned long own = raw.own_window();
  // A crashed client's window: its connection is gone, and the server may
  // have given its ids to another client since.
  unsigned long gone = 0;
  {
    RawSender crashed(services().display());
    gone = crashed.own_window();
  }
  const std::string own_name = skype_own_process_name(getpid());
  ASSERT_FALSE(own_name.empty());
  const auto hex = [](unsigned long window) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", window);
    return std::string(text);
  };
  struct Case {
    const char *name;
    unsigned long window;
    const char *program;  // SKYPE_CLIENT_PROGRAM
    bool taken;
    std::string logged;   // the debug line of a refusal
  };
  const Case cases[] = {
      {"the simulator's window", client, "skype_sim", true, ""},
      {"a window of another program", own, "skype_sim", false,
       "Window " + hex(own) + " belongs to process " + std::to_string(getpid()) + " (" + own_name +
           "), not to the Skype client; not attaching\n"},
      {"the simulator's window, when it is not the client program", client, "skype", false,
       "Window " + hex(client) + " belongs to process "},
      {"a crashed client's window", gone, "skype_sim", false, "Window " + hex(gone) + " "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_setenv("SKYPE_CLIENT_PROGRAM", c.program, TRUE);
    raw.set_instance(XA_WINDOW, 32, &c.window, 1);
    EXPECT_EQ(skype_connect(), c.taken);
    EXPECT_EQ(skype_channel_open(), c.taken);
    skype_disconnect();
    if (!c.logged.empty()) {
      EXPECT_TRUE(host().run_until([&] {
        const auto &lines = host().debug_lines("skype_x11");
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.rfind(c.logged, 0) == 0; });
      })) << c.logged;
    }
  }
  g_setenv("SKYPE_CLIENT_PROGRAM", "skype_sim", TRUE);
}

// A program that starts after the client and writes its own window into the
// property does not become the client at the next login: its contacts never
// reach the buddy list, and it is sent nothing.
TEST_F(ChannelOpening, AProgramThatTakesOverThePropertyIsNotBelieved) {
  PurpleAccount *account = login();
  ASSERT_TRUE(e2e::synced(host(), account));
  ASSERT_NE(purple_find_buddy(account, "alice"), nullptr);

  // The same program as the simulator, under another name.
  const std::string impostor = services().work_dir() + "/impostor";
  ASSERT_EQ(symlink(host::simulator_path().c_str(), impostor.c_str()), 0);
  const std::string control_dir = services().work_dir() + "/impostor-control";
  ASSERT_EQ(mkdir(control_dir.c_str(), 0700), 0);
  const std::string profile = host::write_file(
      services(), "impostor.ini", "[profile]\nhandle=testuser\n[user:mallory]\nONLINESTATUS=ONLINE\n");
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } child;
  child.pid = fork();
  if (child.pid == 0) {
    execl(impostor.c_str(), impostor.c_str(), "--profile", profile.c_str(), "--control-dir",
          control_dir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(host().run_until([&] { return access((control_dir + "/ready").c_str(), F_OK) == 0; }));
  RawSender raw(services().display());
  ASSERT_NE(raw.client_window(), 0ul);

  host().disconnect(account);
  ASSERT_TRUE(host().run_until([&] { return purple_account_get_connection(account) == nullptr; }));
  purple_account_set_bool(account, "skype_autostart", FALSE);
  host().clear_events();
  host().connect(account);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }));
  EXPECT_NE(e2e::connection_error(host(), "Could not connect to Skype process\nSkype not running?"), "");
  EXPECT_TRUE(host().run_until([&] {
    const auto &lines = host().debug_lines("skype_x11");
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.find(" (impostor), not to the Skype client; not attaching\n") != std::string::npos;
    });
  }));
  EXPECT_EQ(purple_find_buddy(account, "mallory"), nullptr);
  sim::ControlClient impostor_control(control_dir + "/control.sock");
  EXPECT_EQ(impostor_control.received_commands(), std::vector<std::string>{});
}

// A server without X-Resource cannot tell who owns a window: the one the
// property names is taken on trust, as before, and the log says so.
TEST_F(ChannelOpening, WithoutXResourceThePropertyIsTakenOnTrust) {
  services().stop_simulator();
  services().start_display({"-extension", "X-Resource"});
  services().start_simulator(profile_path());
  PurpleAccount *account = login();
  EXPECT_TRUE(purple_account_is_connected(account));
  const std::string window = [&] {
    RawSender raw(services().display());
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", raw.client_window());
    return std::string(text);
  }();
  EXPECT_TRUE(host().run_until([&] {
    return e2e::contains(host().debug_lines("skype_x11"),
                         "The X server has no X-Resource client ids: window " + window +
                             " is taken for the Skype client unchecked\n");
  }));
}

}  // namespace
