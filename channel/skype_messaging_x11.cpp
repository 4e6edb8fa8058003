// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/skype_messaging_x11.h"

#include <X11/Xatom.h>
#include <eventloop.h>
#include <fcntl.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/res.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/send_batch.h"
#include "channel/threads.h"
#include "channel/wire_framing.h"
#include "channel/x11_close.h"

// Each open channel is one Connection. Whoever holds its `xlib` token drives
// the display: only that thread calls Xlib on it, reads and classifies what
// arrived (in arrival order, under the token), transmits what is queued and
// settles the errors the server reported. A caller on the main thread sends
// its message itself when the token is free, and never writes to a server
// that is not reading (then the I/O thread sends).
//
// Who reads: the main loop watches the X connection too, and while it is
// free it reads what arrives itself and runs what that hands over at once,
// so an answer reaches its handler without a thread switch. The I/O thread
// sleeps in poll() on the connection and its wake-up eventfd; it reads when
// woken, when the main loop left input unread for kMainLoopGrace (it is busy;
// once it was seen reading, the thread looks again only after kMainLoopTrust),
// and always while the main loop does not watch (host without input watches,
// a backlog, or the token was busy when the main loop looked; it asks the main
// loop to watch again once it has nothing left to read).
//
// Events are read through XCB, which owns the connection's event queue: each
// read takes at most one buffer from the socket, so the channel decides how
// much it reads. (Xlib's own reading drains the socket for as long as the
// server has more, and the server holds all that a flood brought.) Requests
// still go out through Xlib.
//
// After an X I/O error libX11 leaves the display locked (1.8.4), so a lost
// display is never touched by Xlib again: it is abandoned and only its
// descriptor is closed.

namespace {

constexpr Window kNoWindow = static_cast<Window>(-1);
using Clock = std::chrono::steady_clock;

// Events classified per turn of the I/O thread before it looks at the stop
// flag and the outgoing queue again.
constexpr int kEventsPerTurn = 256;
// How long closing waits for the I/O thread to send what is queued.
constexpr std::chrono::milliseconds kCloseWait{1000};
// How long the I/O thread waits, when it closes, for the server to have
// processed what was sent.
constexpr std::chrono::milliseconds kCloseSync{5000};
// A caller writes itself only while the server has read nearly all we sent,
// so its write cannot block; anything bigger goes through the I/O thread.
// XCB waits in poll() for the socket to be writable before every write, and
// the kernel calls a Unix socket writable only while what the server has
// not read takes at most a quarter of the socket's send buffer, counted
// with the kernel's own bookkeeping of each write (what TIOCOUTQ reports):
// the room is within that quarter.
constexpr long kDirectWriteRoomAtMost = 64 * 1024;
constexpr long kWriteMargin = 8 * 1024;
// The kernel counts a write at less than twice its bytes and 1 KiB more for
// its bookkeeping; Xlib writes at least 2 KiB at a time.
constexpr long kWriteBookkeeping = 1024;
constexpr long kXlibWriteAtLeast = 2048;
// Bytes one chunk takes in the socket: the SendEvent request with its
// ClientMessage.
constexpr int kSendEventRequestBytes = 44;
// How long input may wait for the main loop to read it before the I/O
// thread does: long enough for a main loop that is free to come to it under
// some load, short enough that a busy one delays no reply noticeably.
constexpr std::chrono::milliseconds kMainLoopGrace{3};
// Once the main loop was seen reading, the I/O thread leaves the connection
// to it this long before it looks again: input then waits at most this and
// the grace for a main loop that has become busy.
constexpr std::chrono::milliseconds kMainLoopTrust{20};
// What may wait for the main loop (notifications and debug lines) before the
// I/O thread stops reading from X: the X server then holds what comes, until
// the main loop has worked through half of it. Nothing is dropped, and a
// flood costs the host a few megabytes (one notification is at most 1 MiB,
// one answer at most 16 MiB).
constexpr std::size_t kBacklogLimit = std::size_t{4} << 20;

// Only the attached client is believed: once its window is known (the
// channel reads nothing before that, the window comes from the root
// property), chunks naming any other window are dropped before assembly, so
// the one assembler holds the client's messages alone and another program's
// chunk is never spliced into one of them. X11 cannot prove who sent an
// event: this stops every program that does not put the client's window
// into its events, not one that impersonates it.
class Receiver {
 public:
  // The message an incoming chunk completed, if any.
  std::optional<std::string> take(const xcb_client_message_event_t &chunk, Window client,
                                  Atom begin, Atom more);

 private:
  bool from_client(const xcb_client_message_event_t &chunk, Window client);

  skype_wire::MessageAssembler assembler_;  // the client window's messages
  std::size_t next_progress_ = 0;  // where a long answer is next told to be on its way
  bool in_stray_run_ = false;
  bool in_foreign_run_ = false;  // one debug line for a burst of foreign events
};

// Who drives a connection: a flag under a mutex of its own, so that the main
// thread can try for it without waiting and the I/O thread can wait for it.
// The token is not one of the channel's locks: its holder takes them
// (channel/threads.h). Only its flag's mutex is.
class DriverToken {
 public:
  // Waits until the token is free.
  void acquire() {
    std::unique_lock<SkypeMutex> lock(mutex_);
    freed_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  bool try_acquire() {
    std::lock_guard<SkypeMutex> lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard<SkypeMutex> lock(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  SkypeMutex mutex_{"the lock of the X connection's token"};
  std::condition_variable_any freed_;
  bool held_ = false;
};

struct Connection {
  Display *display = nullptr;
  xcb_connection_t *xcb = nullptr;  // the display's, owning its event queue
  Window win = kNoWindow;
  Window skype_win = kNoWindow;
  Atom message_start = None;
  Atom message_continue = None;
  int x_fd = -1;
  int wake_fd = -1;
  // Set by the I/O error exit handler: the display must not be used again.
  std::atomic<bool> display_lost{false};
  // The I/O thread stopped reading and the main loop will wake it.
  std::atomic<bool> awaiting_room{false};
  // The main loop watches the connection and reads what comes while it is
  // free; `main_loop_reads` counts its reading turns, so the I/O thread can
  // tell that it came. Off when the host cannot watch a descriptor.
  std::atomic<bool> main_loop_may_read{false};
  std::atomic<bool> main_loop_watches{false};
  std::atomic<unsigned> main_loop_reads{0};
  std::atomic<bool> watch_asked{false};  // a request to watch again is on its way
  // The watch, on a descriptor of its own (a duplicate of the connection's,
  // so the I/O thread can close the display meanwhile). Main thread only.
  guint x_watch = 0;
  int x_watch_fd = -1;

  // The token; it guards every Xlib call on `display` and the state below.
  DriverToken xlib;
  // A BadWindow was reported for this connection: the client's window is
  // gone. Every outstanding command then ends (through the receiver's client_lost).
  bool bad_window = false;
  // An event taken from XCB's queue to see whether one is there, not handled yet.
  xcb_generic_event_t *peeked = nullptr;
  Receiver receiver;
  bool client_lost = false;  // the client's window is gone
  bool logged_out = false;   // "CONNSTATUS LOGGEDOUT" produced
  bool loss_handled = false;
  bool closed = false;       // closed or abandoned: no Xlib call any more
  // What may be unread in the socket for a caller's write not to block (see
  // kDirectWriteRoomAtMost); 0 until the display is open.
  long direct_write_room = 0;
  // At least what the kernel counts unread in the socket: its last count
  // plus what was sent since, as the kernel counts it at most (the
  // connection's other requests are few and small, and come before the
  // first count). A write that fits the room with it needs no new count.
  long unread_at_most = std::numeric_limits<long>::max() / 4;

  // The hand-over to whoever drives next; never held during an Xlib call.
  SkypeMutex queue_lock{"the lock of the outgoing queue"};
  std::deque<std::string> outgoing;
  bool stopping = false;
  bool finished = false;
  std::condition_variable_any finished_changed;
};

// The connection of the open channel. Heap objects that are never destroyed:
// an I/O thread may still run while the host process exits.
SkypeMutex &current_lock = *new SkypeMutex("the lock of the open connection");
std::shared_ptr<Connection> &current = *new std::shared_ptr<Connection>;
std::thread &receiving_thread = *new std::thread;

// The connection whose token this thread holds: Xlib calls the error
// handlers on the thread that processes the connection.
thread_local Connection *driving = nullptr;

// X error handlers are process-wide; the host may have its own for its own
// displays, so errors on other displays go to the handler found before ours.
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

bool is_driven_display(Display *display) {
  return driving != nullptr && driving->display == display;
}

int x11_error_handler(Display *display, XErrorEvent *error) {
  if (is_driven_display(display)) {
    if (error->error_code == BadWindow) driving->bad_window = true;
    return 0;
  }
  return previous_error_handler != nullptr ? previous_error_handler(display, error) : 0;
}

int x11_io_error_handler(Display *display) {
  if (is_driven_display(display)) return 0;  // the exit handler below keeps the process alive
  return previous_io_error_handler ? previous_io_error_handler(display) : 0;
}

void x11_io_error_exit_handler(Display *, void *connection) {
  static_cast<Connection *>(connection)->display_lost = true;
}

void install_error_handlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previous_error_handler = XSetErrorHandler(x11_error_handler);
    previous_io_error_handler = XSetIOErrorHandler(x11_io_error_handler);
  });
}

// Holds a connection's token; `held()` tells whether it was had.
class Token {
 public:
  enum class Wait { Block, Try };
  Token(Connection &c, Wait wait) : c_(c) {
    if (wait == Wait::Block) c.xlib.acquire();
    held_ = wait == Wait::Block || c.xlib.try_acquire();
    if (!held_) return;
    driving = &c;
    skype_note_token_held(true);
  }
  ~Token() {
    if (!held_) return;
    skype_note_token_held(false);
    driving = nullptr;
    c_.xlib.release();
  }
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;
  bool held() const { return held_; }

 private:
  Connection &c_;
  bool held_;
};

// Set before the channel opens; read by whichever thread finds an event.
std::atomic<const SkypeChannelReceiver *> channel_receiver{nullptr};

void hand_on_unsent(const std::string &message) {
  if (const SkypeChannelReceiver *receiver = channel_receiver.load()) receiver->unsent(message);
}

// Called holding the queue lock or the token, so the descriptor is open.
void wake(const Connection &c) {
  if (c.wake_fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t written = write(c.wake_fd, &one, sizeof one);
  (void)written;  // a full counter still wakes the thread
}

// A burst of foreign events lasts until the client's next complete message,
// so chunks interleaved with the client's are one burst too.
bool Receiver::from_client(const xcb_client_message_event_t &chunk, Window client) {
  if (chunk.window == client) return true;
  if (!in_foreign_run_)
    skype_debug_info("skype_x11", "messages from window 0x%lx, not the Skype client's, dropped\n",
                     static_cast<unsigned long>(chunk.window));
  in_foreign_run_ = true;
  return false;
}

std::optional<std::string> Receiver::take(const xcb_client_message_event_t &chunk,
                                          Window client, Atom begin, Atom more) {
  if (!from_client(chunk, client)) return std::nullopt;
  using Kind = skype_wire::MessageAssembler::ChunkKind;
  Kind kind;
  if (chunk.type == begin) {
    kind = Kind::Begin;
  } else if (chunk.type == more) {
    kind = Kind::Continue;
  } else {
    skype_debug_info("skype_x11", "unknown message type: %d\n", static_cast<int>(chunk.type));
    return std::nullopt;
  }
  const std::size_t strays = assembler_.stray_chunks();
  const std::size_t overlong = assembler_.overlong_messages();
  std::optional<std::string> message =
      assembler_.feed(kind, reinterpret_cast<const char *>(chunk.data.data8));
  const SkypeChannelReceiver *receiver = channel_receiver.load();
  // The answer to a command that waits for it may be longer than a
  // notification: its number is in the first chunk.
  constexpr std::size_t kProgressStep = skype_wire::kMaxMessageLength;
  if (kind == Kind::Begin && assembler_.assembling() && receiver != nullptr &&
      receiver->awaited != nullptr && receiver->awaited(assembler_.head())) {
    assembler_.set_limit(skype_wire::kMaxReplyLength);
    next_progress_ = kProgressStep;
  } else if (kind == Kind::Continue && assembler_.assembling() &&
             assembler_.limit() > skype_wire::kMaxMessageLength &&
             assembler_.size() >= next_progress_ && receiver != nullptr) {
    // A long answer takes a while: its request does not time out meanwhile.
    receiver->awaited(assembler_.head());
    next_progress_ += kProgressStep;
  }
  if (assembler_.overlong_messages() != overlong) {
    skype_debug_warning("skype_x11", "message longer than %zu bytes dropped\n", assembler_.limit());
    if (assembler_.limit() > skype_wire::kMaxMessageLength && receiver != nullptr &&
        receiver->too_long != nullptr)
      receiver->too_long(assembler_.head());
  }
  if (assembler_.stray_chunks() != strays) {
    if (!in_stray_run_)
      skype_debug_info("skype_x11", "continuation chunk without a message under assembly dropped\n");
    in_stray_run_ = true;
    return std::nullopt;
  }
  in_stray_run_ = false;
  if (message) in_foreign_run_ = false;
  return message;
}

// ---- under the token ----

// Once per connection, however many ways the loss shows.
void report_client_gone(Connection &c) {
  c.client_lost = true;
  if (c.logged_out) return;
  c.logged_out = true;
  if (const SkypeChannelReceiver *receiver = channel_receiver.load()) receiver->client_lost();
}

bool display_usable(const Connection &c) { return !c.display_lost && !c.closed; }

// Queues one message's chunks in Xlib's output buffer; flush() writes them.
long kernel_count(long bytes);
long wire_bytes(const std::string &message);

void transmit_unflushed(Connection &c, const std::string &message) {
  if (c.client_lost || !display_usable(c)) {
    hand_on_unsent(message);
    return;
  }
  c.unread_at_most += kernel_count(wire_bytes(message));
  XClientMessageEvent event{};
  event.type = ClientMessage;
  event.display = c.display;
  event.window = c.win;
  event.format = 8;
  event.message_type = c.message_start;
  for (const skype_wire::Chunk &chunk : skype_wire::split_message(message)) {
    std::copy(chunk.begin(), chunk.end(), event.data.b);
    XSendEvent(c.display, c.skype_win, False, 0, reinterpret_cast<XEvent *>(&event));
    if (c.display_lost) break;
    event.message_type = c.message_continue;
  }
}

void flush(Connection &c) {
  if (display_usable(c)) XFlush(c.display);
}

void transmit(Connection &c, const std::string &message) {
  transmit_unflushed(c, message);
  flush(c);
}

// A BadWindow the server reported: the client's window is gone, and every
// outstanding command with it.
void settle_in_flight(Connection &c) {
  if (!c.bad_window) return;
  c.bad_window = false;
  report_client_gone(c);
}

void handle_event(Connection &c, const xcb_generic_event_t &event) {
  const std::uint8_t type = event.response_type & 0x7f;
  const bool made_up = (event.response_type & 0x80) != 0;  // sent by a client, not the server
  if (type == 0) {  // an error of a request without a reply
    const auto &error = reinterpret_cast<const xcb_generic_error_t &>(event);
    if (error.error_code == BadWindow) c.bad_window = true;
    return;
  }
  // Any program can send a DestroyNotify; only the server's own is believed.
  if (type == XCB_DESTROY_NOTIFY && !made_up &&
      reinterpret_cast<const xcb_destroy_notify_event_t &>(event).window == c.skype_win) {
    skype_debug_info("skype_x11", "Skype window destroyed\n");
    report_client_gone(c);
    return;
  }
  if (type != XCB_CLIENT_MESSAGE) return;
  if (std::optional<std::string> message =
          c.receiver.take(reinterpret_cast<const xcb_client_message_event_t &>(event), c.skype_win,
                          c.message_start, c.message_continue)) {
    if (const SkypeChannelReceiver *receiver = channel_receiver.load())
      receiver->received(message->c_str());
  }
}

// How a turn reads the socket: until a read finds nothing, or once, for the
// main loop, whose poll() shows what came since (a turn that has taken what
// came then ends without a read that finds nothing).
enum class Reads { UntilEmpty, Once };

// The next event: one peeked at before, one XCB has read already, or what
// one read of the socket brings, unless `reads` is Once and the turn has
// read already. Null when there is none; the caller frees it.
xcb_generic_event_t *next_event(Connection &c, Reads reads, bool &has_read) {
  if (xcb_generic_event_t *peeked = c.peeked) {
    c.peeked = nullptr;
    return peeked;
  }
  if (xcb_generic_event_t *queued = xcb_poll_for_queued_event(c.xcb)) return queued;
  if (reads == Reads::Once && has_read) return nullptr;
  has_read = true;
  xcb_generic_event_t *event = xcb_poll_for_event(c.xcb);
  if (event == nullptr && xcb_connection_has_error(c.xcb)) c.display_lost = true;
  return event;
}

// Whether XCB holds an event that it read along with a write, where poll()
// on the socket does not see it.
bool events_already_read(Connection &c) {
  if (c.peeked == nullptr) c.peeked = xcb_poll_for_queued_event(c.xcb);
  return c.peeked != nullptr;
}

enum class Events { Done, More, Full };

bool backlog_full(std::size_t backlog_limit) {
  return skype_main_loop_handoff_backlog() >= backlog_limit;
}

// Classifies up to `limit` events, reading the connection when XCB's queue
// is empty, while less than `backlog_limit` waits for the main loop. More:
// there may be more at once; Full: the backlog stopped it.
Events handle_events(Connection &c, Reads reads, int limit, std::size_t backlog_limit) {
  bool has_read = false;
  for (int handled = 0; handled < limit; ++handled) {
    if (!display_usable(c)) return Events::Done;
    if (backlog_full(backlog_limit)) return Events::Full;
    xcb_generic_event_t *event = next_event(c, reads, has_read);
    if (event == nullptr) return Events::Done;
    handle_event(c, *event);
    std::free(event);
  }
  return display_usable(c) ? Events::More : Events::Done;
}

// Sends what others queued. True when something went out.
bool transmit_queued(Connection &c) {
  std::deque<std::string> batch;
  {
    std::lock_guard<SkypeMutex> lock(c.queue_lock);
    batch.swap(c.outgoing);
  }
  // One write for the batch rather than one per message: a burst of
  // requests costs one system call (Xlib still writes whenever its buffer
  // fills, so nothing waits for the end of a long batch).
  for (const std::string &message : batch) transmit_unflushed(c, message);
  if (!batch.empty()) flush(c);
  return !batch.empty();
}

// Nothing will be answered any more: fail what waits, say so once, and
// abandon the display without another Xlib call.
void handle_lost_display(Connection &c) {
  if (c.loss_handled) return;
  c.loss_handled = true;
  skype_debug_error("skype_x11", "display has disappeared\n");
  std::deque<std::string> unsent;
  {
    std::lock_guard<SkypeMutex> lock(c.queue_lock);
    unsent.swap(c.outgoing);
  }
  for (const std::string &message : unsent) hand_on_unsent(message);
  report_client_gone(c);
}

// Displays given up after an I/O error. Freeing one would take Xlib calls on
// a connection that Xlib may have left locked, so they stay allocated; kept
// here they stay reachable, so leak checkers do not report them.
SkypeMutex &abandoned_lock = *new SkypeMutex("the lock of the abandoned displays");
std::vector<Display *> &abandoned_displays = *new std::vector<Display *>;

void abandon_display(Display *display) {
  std::lock_guard<SkypeMutex> lock(abandoned_lock);
  abandoned_displays.push_back(display);
}

// Waits until the server has processed every request sent so far, so that
// the last messages reach the client: a server that sees the connection end
// may drop requests it has not read yet. What arrives meanwhile is read and
// dropped at once; XSync would keep all of it in memory first, which under a
// flood is all that the server holds for us, and take as long as that takes
// to read. False when the connection failed or the server did not answer in
// time.
bool sync_dropping_events(Connection &c, Clock::time_point until) {
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c.xcb);
  xcb_flush(c.xcb);
  const auto answered = [&] {
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (xcb_poll_for_reply(c.xcb, cookie.sequence, &reply, &error) == 0) return false;
    std::free(reply);
    std::free(error);
    return true;
  };
  for (;;) {
    if (answered()) return true;
    if (xcb_generic_event_t *event = xcb_poll_for_event(c.xcb)) {
      std::free(event);
      continue;
    }
    if (xcb_connection_has_error(c.xcb)) return false;
    if (answered()) return true;  // read along with the last poll
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{c.x_fd, POLLIN, 0};
    while (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
    }
  }
}

// Closes once the server has processed what was sent, without the round
// trip of XCloseDisplay (see sync_dropping_events); the server drops what it
// still holds for us and, with the connection, our window.
void close_display(Connection &c) {
  if (c.closed) return;
  c.closed = true;
  std::free(c.peeked);
  c.peeked = nullptr;
  if (c.display == nullptr) return;
  if (!c.display_lost) {
    XFlush(c.display);
    if (!c.display_lost && !sync_dropping_events(c, Clock::now() + kCloseSync) &&
        xcb_connection_has_error(c.xcb))
      c.display_lost = true;
  }
  if (c.display_lost) {
    close(c.x_fd);
    abandon_display(c.display);
  } else {
    skype_x11_close_at_once(c.display);
  }
}

bool room_to_write(Connection &c, const std::string &message);

// Sends queued messages, in order, while each fits into the socket without
// a blocking write; what does not fit is left to the I/O thread. True when
// something went out.
bool transmit_queued_with_room(Connection &c) {
  bool sent = false;
  for (;;) {
    std::string message;
    {
      std::lock_guard<SkypeMutex> lock(c.queue_lock);
      if (c.outgoing.empty() || !room_to_write(c, c.outgoing.front())) return sent;
      message = std::move(c.outgoing.front());
      c.outgoing.pop_front();
    }
    transmit(c, message);
    sent = true;
  }
}

// Who drives: only the I/O thread may block in a write to a server that
// stopped reading; a waiting caller must not.
enum class Writes { MayBlock, NeverBlock };

// How a turn of driving ended: all done, more to do at once, or reading
// stopped until the main loop has caught up.
enum class Turn { Idle, Busy, Full };

// One turn of driving: events, queued messages, errors.
Turn drive(Connection &c, int event_limit, Reads reads, Writes writes,
           std::size_t backlog_limit) {
  const Events events = handle_events(c, reads, event_limit, backlog_limit);
  settle_in_flight(c);
  const bool sent =
      writes == Writes::MayBlock ? transmit_queued(c) : transmit_queued_with_room(c);
  settle_in_flight(c);
  if (c.display_lost) handle_lost_display(c);
  if (events == Events::More || sent) return Turn::Busy;
  return events == Events::Full ? Turn::Full : Turn::Idle;
}

void drain_wake_fd(const Connection &c) {
  std::uint64_t count = 0;
  ssize_t got = read(c.wake_fd, &count, sizeof count);
  (void)got;
}

bool poll_retrying(pollfd *fds, nfds_t count, int timeout_ms) {
  int ready;
  while ((ready = poll(fds, count, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Sleeps until the wake-up descriptor is written.
void wait_for_wake(Connection &c) {
  pollfd wake_fd{c.wake_fd, POLLIN, 0};
  if (poll_retrying(&wake_fd, 1, -1)) drain_wake_fd(c);
}

// Sleeps until the I/O thread has work: its wake-up descriptor was written,
// or input came that nobody else reads. While the main loop watches the
// connection, input is its own for kMainLoopGrace: the thread then only
// looks whether the main loop came to it, and when it did, leaves the
// connection to it for kMainLoopTrust.
void wait_for_work(Connection &c) {
  const int grace_ms = static_cast<int>(kMainLoopGrace.count());
  const int trust_ms = static_cast<int>(kMainLoopTrust.count());
  for (;;) {
    const unsigned reads = c.main_loop_reads;
    pollfd fds[2] = {{c.wake_fd, POLLIN, 0}, {c.x_fd, POLLIN, 0}};
    if (!poll_retrying(fds, 2, -1)) return;
    if (fds[0].revents & POLLIN) return drain_wake_fd(c);
    if ((fds[1].revents & POLLIN) == 0 || !c.main_loop_watches) return;  // or a failed connection
    pollfd wake_fd{c.wake_fd, POLLIN, 0};
    if (c.main_loop_reads == reads) {
      if (poll_retrying(&wake_fd, 1, grace_ms)) return drain_wake_fd(c);
      if (!c.main_loop_watches) continue;
      if (c.main_loop_reads == reads) {
        pollfd x_fd{c.x_fd, POLLIN, 0};
        if (poll_retrying(&x_fd, 1, 0)) return;  // the main loop is busy
        continue;
      }
    }
    // The main loop reads: what comes next is left to it for a while, so
    // that this thread does not wake for every message too.
    if (poll_retrying(&wake_fd, 1, trust_ms)) return drain_wake_fd(c);
  }
}

gboolean watch_again_cb(gpointer data);

// Asks the main loop to watch the connection again, once, after the I/O
// thread read for it.
void ask_main_loop_to_watch(const std::shared_ptr<Connection> &connection) {
  Connection &c = *connection;
  if (!c.main_loop_may_read || c.main_loop_watches || c.watch_asked.exchange(true)) return;
  auto *weak = new std::weak_ptr<Connection>(connection);
  if (!skype_main_loop_handoff(watch_again_cb, weak)) delete weak;
}

// ---- I/O thread ----

bool stop_requested(Connection &c) {
  std::lock_guard<SkypeMutex> lock(c.queue_lock);
  return c.stopping && c.outgoing.empty();
}

// Asks the main loop to wake this connection's I/O thread once it has
// caught up (once, however often the thread is woken meanwhile). False when
// there is room already.
bool wake_when_room(const std::shared_ptr<Connection> &connection) {
  if (connection->awaiting_room.exchange(true)) return true;
  std::weak_ptr<Connection> weak = connection;
  const bool room = skype_main_loop_handoff_room_or_notify(kBacklogLimit, [weak] {
    if (std::shared_ptr<Connection> c = weak.lock()) {
      c->awaiting_room = false;
      std::lock_guard<SkypeMutex> lock(c->queue_lock);
      wake(*c);
    }
  });
  if (room) connection->awaiting_room = false;
  return !room;
}

void io_thread_main(std::shared_ptr<Connection> connection) {
  Connection &c = *connection;
  for (;;) {
    Turn turn = Turn::Idle;
    {
      Token token(c, Token::Wait::Block);
      turn = drive(c, kEventsPerTurn, Reads::UntilEmpty, Writes::MayBlock, kBacklogLimit);
      if (c.display_lost || stop_requested(c)) {
        close_display(c);
        break;
      }
    }
    if (turn == Turn::Idle) {
      ask_main_loop_to_watch(connection);
      wait_for_work(c);
    }
    // Not reading from X: woken to send, to stop, or when there is room.
    else if (turn == Turn::Full && wake_when_room(connection)) wait_for_wake(c);
  }
  std::deque<std::string> unsent;
  {
    std::lock_guard<SkypeMutex> lock(c.queue_lock);
    c.stopping = true;  // from now on messages get their error at once
    c.finished = true;
    // Queued after the last turn: nobody will send them, so their waits end now.
    unsent.swap(c.outgoing);
    close(c.wake_fd);
    c.wake_fd = -1;
  }
  c.finished_changed.notify_all();
  for (const std::string &message : unsent) hand_on_unsent(message);
}

// ---- callers ----

std::shared_ptr<Connection> open_connection() {
  std::lock_guard<SkypeMutex> lock(current_lock);
  return current;
}

long wire_bytes(const std::string &message) {
  return static_cast<long>(message.size() / skype_wire::kChunkSize + 1) * kSendEventRequestBytes;
}

// What the kernel counts in the socket for `bytes` written, at most.
long kernel_count(long bytes) {
  return 2 * bytes + kWriteBookkeeping * (bytes / kXlibWriteAtLeast + 1);
}

// Whether the server has read nearly all that was sent, so that `bytes`
// more fit into the socket without a blocking write. Holding the token.
bool room_to_write(Connection &c, long bytes) {
  if (c.unread_at_most + kernel_count(bytes) <= c.direct_write_room) return true;
  int unread = 0;
  if (ioctl(c.x_fd, TIOCOUTQ, &unread) != 0) return false;
  c.unread_at_most = unread;
  return unread + kernel_count(bytes) <= c.direct_write_room;
}

// The room for a caller's writes on the socket `fd`.
long direct_write_room(int fd) {
  int send_buffer = 0;
  socklen_t length = sizeof send_buffer;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length) != 0) return 0;
  return std::min(kDirectWriteRoomAtMost, send_buffer / 4 - kWriteMargin);
}

bool room_to_write(Connection &c, const std::string &message) {
  return room_to_write(c, wire_bytes(message));
}

// Sends `count` messages on the calling thread, in one write, when the token
// is free and the write cannot block. False when they have to go through the
// I/O thread.
bool send_directly(Connection &c, const std::string *messages, std::size_t count) {
  long bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += wire_bytes(messages[i]);
  Token token(c, Token::Wait::Try);
  if (!token.held() || !display_usable(c) || !room_to_write(c, bytes)) return false;
  {
    // Messages already queued go first, and only the I/O thread may send
    // them: their size was never checked against the room in the socket, so
    // writing them here could block the caller on a server that stopped
    // reading.
    std::lock_guard<SkypeMutex> lock(c.queue_lock);
    if (c.stopping || !c.outgoing.empty()) return false;
  }
  for (std::size_t i = 0; i < count; ++i) transmit_unflushed(c, messages[i]);
  flush(c);
  // Writing may have read input into XCB's queue, where poll() does not see
  // it: the I/O thread is told to look.
  const bool input_read = display_usable(c) && events_already_read(c);
  settle_in_flight(c);
  if (c.display_lost) handle_lost_display(c);
  if (input_read || c.display_lost) wake(c);
  return true;
}

void enqueue(Connection &c, std::string *messages, std::size_t count) {
  {
    std::lock_guard<SkypeMutex> lock(c.queue_lock);
    if (!c.stopping) {
      // A queue that holds messages already has a wake-up on its way (or its
      // driver is about to take them all), so only the first one wakes.
      const bool was_empty = c.outgoing.empty();
      for (std::size_t i = 0; i < count; ++i) c.outgoing.push_back(std::move(messages[i]));
      if (was_empty && count != 0) wake(c);
      return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) hand_on_unsent(messages[i]);
}

// Hands messages to the open channel: directly when it can, else queued.
void send_messages(std::string *messages, std::size_t count) {
  std::shared_ptr<Connection> connection = open_connection();
  if (!connection) {
    // Closed channel: a waiting command learns it at once.
    for (std::size_t i = 0; i < count; ++i) hand_on_unsent(messages[i]);
    return;
  }
  if (send_directly(*connection, messages, count)) return;
  enqueue(*connection, messages, count);
}

// ---- the main loop as the reader (main thread) ----

void main_loop_x_readable_cb(gpointer, gint, PurpleInputCondition);

// A duplicate of the connection's descriptor for the main loop to watch, or
// -1 when the main loop is not to read it (it watches already, the host
// cannot watch, the connection failed). Holding the token, which guards
// what it looks at.
int descriptor_to_watch(Connection &c) {
  if (c.x_watch != 0 || !c.main_loop_may_read || !display_usable(c) || c.client_lost) return -1;
  return fcntl(c.x_fd, F_DUPFD_CLOEXEC, 0);
}

// Lets the main loop read the connection: a watch on `fd` (from
// descriptor_to_watch). Without the token, as the host is called
// (channel/threads.h); what the connection became meanwhile,
// main_loop_x_readable_cb finds under it, and it then stops watching.
void watch_from_main_loop(Connection &c, int fd) {
  if (fd < 0) return;
  const guint watch =
      skype_host_input_add(fd, PURPLE_INPUT_READ, main_loop_x_readable_cb, nullptr);
  if (watch == 0) {
    close(fd);
    c.main_loop_may_read = false;  // the I/O thread reads, as before
    return;
  }
  c.x_watch = watch;
  c.x_watch_fd = fd;
  c.main_loop_watches = true;
}

void unwatch_from_main_loop(Connection &c) {
  c.main_loop_watches = false;
  if (c.x_watch != 0) skype_host_input_remove(c.x_watch);
  c.x_watch = 0;
  if (c.x_watch_fd >= 0) close(c.x_watch_fd);
  c.x_watch_fd = -1;
}

// Wakes the I/O thread without the token.
void wake_unlocked(Connection &c) {
  std::lock_guard<SkypeMutex> lock(c.queue_lock);
  wake(c);
}

// The main loop's turn at reading; then what it read is run at once. Not
// free to read (the I/O thread drives, the main loop is behind, or more
// comes than one turn takes), it leaves the connection to the I/O thread,
// which asks it to watch again once it has caught up.
void main_loop_x_readable_cb(gpointer, gint, PurpleInputCondition) {
  std::shared_ptr<Connection> connection = open_connection();
  if (!connection || connection->x_watch == 0) return;
  Connection &c = *connection;
  bool keep_watching = false;
  skype_main_loop_handoff_run_here([&] {
    Token token(c, Token::Wait::Try);
    if (!token.held() || !display_usable(c) || c.client_lost) return;
    const Turn turn = drive(c, kEventsPerTurn, Reads::Once, Writes::NeverBlock, kBacklogLimit);
    ++c.main_loop_reads;
    // Lost: the I/O thread abandons the display. Busy: what XCB has read
    // already, poll() does not show; the I/O thread takes it.
    if (c.display_lost || turn == Turn::Busy) wake(c);
    keep_watching = turn != Turn::Full && display_usable(c) && !c.client_lost;
  });
  if (keep_watching) return;
  unwatch_from_main_loop(c);
  wake_unlocked(c);
}

gboolean watch_again_cb(gpointer data) {
  std::unique_ptr<std::weak_ptr<Connection>> weak(static_cast<std::weak_ptr<Connection> *>(data));
  std::shared_ptr<Connection> connection = weak->lock();
  if (!connection || connection != open_connection()) return FALSE;
  Connection &c = *connection;
  c.watch_asked = false;
  int fd = -1;
  {
    Token token(c, Token::Wait::Try);
    if (!token.held()) {
      wake_unlocked(c);  // driving again: it asks once more when it is done
      return FALSE;
    }
    fd = descriptor_to_watch(c);
  }
  watch_from_main_loop(c, fd);
  return FALSE;
}

// What the thread's SkypeSendBatch holds. Plain thread-locals (the vector
// is made on first use and never freed): batches are used on the main
// thread, which lives as long as the process.
thread_local int send_batch_depth = 0;
thread_local std::vector<std::string> *held_messages = nullptr;

// Sends what the calling thread holds now.
void send_held() {
  if (held_messages == nullptr || held_messages->empty()) return;
  std::vector<std::string> batch;
  batch.swap(*held_messages);
  send_messages(batch.data(), batch.size());
}

// Each pass of the hand-off queue on the main loop is a batch too.
void pass_begins() { ++send_batch_depth; }
void pass_ends() {
  --send_batch_depth;
  send_held();
}

bool find_skype_window(Connection &c, Window root) {
  const Atom instance = XInternAtom(c.display, skype_wire::kInstanceAtomName, True);
  if (instance == None) {
    skype_debug_info("skype_x11", "Could not create skype Atom\n");
    return false;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, bytes_after = 0;
  unsigned char *prop = nullptr;
  const int status = XGetWindowProperty(c.display, root, instance, 0, 1, False, XA_WINDOW, &type,
                                        &format, &items, &bytes_after, &prop);
  const bool found = status == Success && format == 32 && items >= 1 && prop != nullptr;
  if (found) c.skype_win = *reinterpret_cast<unsigned long *>(prop) & 0xFFFFFFFFul;
  if (prop != nullptr) XFree(prop);
  if (!found) skype_debug_info("skype", "Skype instance not found\n");
  return found;
}

// The process id of the local client that owns `window`, as the X server
// knows it (X-Resource 1.2's client ids): 0 when it names none (a client of
// another machine, or a window that is gone). -1 when the server cannot tell.
long window_owner_pid(Connection &c, Window window) {
  const xcb_query_extension_reply_t *extension = xcb_get_extension_data(c.xcb, &xcb_res_id);
  if (extension == nullptr || !extension->present) return -1;
  xcb_res_query_version_reply_t *version =
      xcb_res_query_version_reply(c.xcb, xcb_res_query_version(c.xcb, 1, 2), nullptr);
  const bool has_client_ids = version != nullptr && (version->server_major > 1 ||
                                                     (version->server_major == 1 && version->server_minor >= 2));
  std::free(version);
  if (!has_client_ids) return -1;
  xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(window),
                                XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_generic_error_t *error = nullptr;
  xcb_res_query_client_ids_reply_t *ids =
      xcb_res_query_client_ids_reply(c.xcb, xcb_res_query_client_ids(c.xcb, 1, &spec), &error);
  std::free(error);
  long pid = 0;
  if (ids != nullptr) {
    for (xcb_res_client_id_value_iterator_t id = xcb_res_query_client_ids_ids_iterator(ids);
         id.rem > 0; xcb_res_client_id_value_next(&id)) {
      if ((id.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(id.data) >= 1)
        pid = static_cast<long>(*xcb_res_client_id_value_value(id.data));
    }
    std::free(ids);
  }
  return pid;
}

// Any program can write the root property: the window it names is believed
// to be the client's only when the process that owns it, as the X server
// tells, runs as this user and is the Skype client program. A server that
// cannot tell leaves it to trust.
bool owned_by_the_client(Connection &c) {
  const long pid = window_owner_pid(c, c.skype_win);
  const auto window = static_cast<unsigned long>(c.skype_win);
  if (pid < 0) {
    skype_debug_info("skype_x11",
                     "The X server has no X-Resource client ids: window 0x%lx is taken for the Skype "
                     "client unchecked\n",
                     window);
    return true;
  }
  if (pid == 0) {
    skype_debug_info("skype_x11",
                     "Window 0x%lx is no window of a local program; not taken for the Skype client\n",
                     window);
    return false;
  }
  const std::string name = skype_own_process_name(static_cast<int>(pid));
  if (skype_is_client_program(name)) return true;
  skype_debug_info("skype_x11",
                   "Window 0x%lx belongs to process %ld (%s), not to the Skype client; not attaching\n",
                   window, pid, name.empty() ? "another user's" : name.c_str());
  return false;
}

// Opens the display and the windows; runs on the main thread, holding the token.
bool open_display(Connection &c) {
  c.display = XOpenDisplay(g_getenv("DISPLAY"));
  if (c.display == nullptr) {
    skype_debug_info("skype", "Couldn't open display\n");
    return false;
  }
  c.x_fd = ConnectionNumber(c.display);
  c.direct_write_room = direct_write_room(c.x_fd);
  c.xcb = XGetXCBConnection(c.display);
  XSetEventQueueOwner(c.display, XCBOwnsEventQueue);
  XSetIOErrorExitHandler(c.display, x11_io_error_exit_handler, &c);
  c.message_start = XInternAtom(c.display, skype_wire::kBeginAtomName, False);
  c.message_continue = XInternAtom(c.display, skype_wire::kContinueAtomName, False);
  const int screen = DefaultScreen(c.display);
  const Window root = RootWindow(c.display, screen);
  c.win = XCreateSimpleWindow(c.display, root, 0, 0, 1, 1, 0, BlackPixel(c.display, screen),
                              BlackPixel(c.display, screen));
  XFlush(c.display);
  if (c.display_lost) return false;
  if (c.win == 0) {
    c.win = kNoWindow;
    skype_debug_info("skype", "Could not create X11 messaging window\n");
    return false;
  }
  if (!find_skype_window(c, root) || c.display_lost || !owned_by_the_client(c) || c.display_lost)
    return false;
  // The client's window going away is the client going away, also while
  // nothing is being sent.
  XSelectInput(c.display, c.skype_win, StructureNotifyMask);
  XFlush(c.display);
  c.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return !c.display_lost && c.wake_fd >= 0;
}

void release_connection(Connection &c) {
  close_display(c);
  if (c.wake_fd >= 0) close(c.wake_fd);
  c.wake_fd = -1;
}

}  // namespace

gboolean skype_connect() {
  skype_disconnect();  // a new connection replaces any earlier one
  skype_main_loop_handoff_set_pass_hooks(pass_begins, pass_ends);
  // Here, in the process that logs in: after any fork of the host.
  skype_main_loop_handoff_open();
  install_error_handlers();
  auto connection = std::make_shared<Connection>();
  int watch_fd = -1;
  {
    Token token(*connection, Token::Wait::Block);
    if (!open_display(*connection)) {
      release_connection(*connection);
      return FALSE;
    }
    const PurpleEventLoopUiOps *ops = purple_eventloop_get_ui_ops();
    connection->main_loop_may_read = ops != nullptr && ops->input_add != nullptr;
    watch_fd = descriptor_to_watch(*connection);
  }
  watch_from_main_loop(*connection, watch_fd);
  try {
    receiving_thread = std::thread(io_thread_main, connection);
    // Named so that tools (and the wake-up benchmark) can tell it apart.
    pthread_setname_np(receiving_thread.native_handle(), "skype-x11-io");
  } catch (const std::system_error &) {
    unwatch_from_main_loop(*connection);
    Token token(*connection, Token::Wait::Block);
    release_connection(*connection);
    return FALSE;
  }
  std::lock_guard<SkypeMutex> lock(current_lock);
  current = std::move(connection);
  return TRUE;
}

void skype_disconnect() {
  send_held();  // handed over before the call: they go first
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<SkypeMutex> lock(current_lock);
    connection.swap(current);
  }
  bool finished = false;  // read under the lock: the thread sets it under it
  if (connection) {
    unwatch_from_main_loop(*connection);  // before the I/O thread closes the display
    std::unique_lock<SkypeMutex> lock(connection->queue_lock);
    if (!connection->finished) {
      connection->stopping = true;  // the thread sends what is queued, then ends
      wake(*connection);
    }
    // A server that stopped reading keeps the thread in a write: it is left
    // to finish on its own, and closes its display when it does.
    finished = connection->finished_changed.wait_for(lock, kCloseWait,
                                                     [&] { return connection->finished; });
    lock.unlock();
    if (!finished)
      skype_debug_warning("skype_x11", "X server not reading; closing without waiting for it\n");
  }
  if (!receiving_thread.joinable()) return;
  if (finished)
    receiving_thread.join();
  else
    receiving_thread.detach();
}

gboolean skype_channel_open() {
  std::shared_ptr<Connection> connection = open_connection();
  if (!connection) return FALSE;
  std::lock_guard<SkypeMutex> lock(connection->queue_lock);
  return !connection->finished && !connection->display_lost;
}

void skype_channel_send(std::string message) {
  if (send_batch_depth > 0) {
    if (held_messages == nullptr) held_messages = new std::vector<std::string>;
    held_messages->push_back(std::move(message));
    return;
  }
  send_messages(&message, 1);
}

void skype_channel_set_receiver(const SkypeChannelReceiver *receiver) {
  channel_receiver = receiver;
}

SkypeSendBatch::SkypeSendBatch() { ++send_batch_depth; }

SkypeSendBatch::~SkypeSendBatch() {
  --send_batch_depth;
  send_held();
}

