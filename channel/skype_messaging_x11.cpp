#include "channel/skype_messaging_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/wire_framing.h"

// One I/O thread owns the display connection while the channel is open: it
// blocks in poll() on the X connection and a wake-up eventfd, transmits the
// messages queued to it one whole message at a time, and classifies incoming
// messages in arrival order. The main thread touches the display only before
// the thread starts (skype_connect) and after it ended (skype_disconnect).

namespace {

constexpr Window kNoWindow = static_cast<Window>(-1);

Display *disp = nullptr;
Window win = kNoWindow;
Window skype_win = kNoWindow;
Atom message_start = None;
Atom message_continue = None;
// Request serials of the BadWindow errors that the server reported for our
// connection. Only the thread that calls Xlib on `disp` touches it: the I/O
// thread while the channel is open, the main thread before and after.
std::vector<unsigned long> &bad_window_serials = *new std::vector<unsigned long>;
// Set by the I/O error exit handler when the X server connection broke.
std::atomic<bool> display_lost{false};

// Guards the hand-over between callers and the I/O thread: the outgoing
// queue and whether the thread still takes messages.
// These live on the heap and are never destroyed: the I/O thread may still
// run while the host process exits, and a joinable std::thread destroyed at
// exit would abort it.
std::mutex &display_lock = *new std::mutex;
std::deque<std::string> &outgoing = *new std::deque<std::string>;
bool run_loop = false;
std::thread &receiving_thread = *new std::thread;
int wake_fd = -1;

// X error handlers are process-wide; the host may have its own for its own
// displays, so errors on other displays go to the handler found before ours.
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

int x11_error_handler(Display *display, XErrorEvent *error) {
  if (display == disp || previous_error_handler == nullptr) {
    if (display == disp && error->error_code == BadWindow) bad_window_serials.push_back(error->serial);
    return 0;
  }
  return previous_error_handler(display, error);
}

int x11_io_error_handler(Display *display) {
  if (display == disp) return 0;  // the exit handler below keeps the process alive
  return previous_io_error_handler ? previous_io_error_handler(display) : 0;
}

void x11_io_error_exit_handler(Display *, void *) { display_lost = true; }

void install_error_handlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previous_error_handler = XSetErrorHandler(x11_error_handler);
    previous_io_error_handler = XSetIOErrorHandler(x11_io_error_handler);
  });
}

void produce_synthetic(const std::string &text) { skype_message_received(text.c_str()); }

void produce_synthetic_error_reply(std::string_view message) {
  std::uint32_t number = 0;
  std::string_view rest;
  if (skype_parse_numbered(message, number, rest))
    produce_synthetic("#" + std::to_string(number) + " ERROR");
}

void wake_io_thread() {
  if (wake_fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t written = write(wake_fd, &one, sizeof one);
  (void)written;  // a full counter still wakes the thread
}

// ---- I/O thread ----

// A message that went out and whose request serials the server may still
// report an error for.
struct SentMessage {
  unsigned long first_serial;
  unsigned long last_serial;
  std::string text;
};

// Messages sent since the server last told us how far it got. Errors come
// back asynchronously with the serial of the request that caused them, so a
// BadWindow is matched to its message without a round trip per message.
std::deque<SentMessage> &in_flight = *new std::deque<SentMessage>;
// Old entries beyond this are dropped: the server has long processed them.
constexpr std::size_t kMaxInFlight = 1024;

void transmit(const std::string &message) {
  XClientMessageEvent event{};
  event.type = ClientMessage;
  event.display = disp;
  event.window = win;
  event.format = 8;
  event.message_type = message_start;
  const unsigned long first_serial = NextRequest(disp);
  for (const skype_wire::Chunk &chunk : skype_wire::split_message(message)) {
    std::copy(chunk.begin(), chunk.end(), event.data.b);
    XSendEvent(disp, skype_win, False, 0, reinterpret_cast<XEvent *>(&event));
    event.message_type = message_continue;
  }
  in_flight.push_back({first_serial, NextRequest(disp) - 1, message});
  if (in_flight.size() > kMaxInFlight) in_flight.pop_front();
  XFlush(disp);
}

// Fails the messages that met a BadWindow (the client's window is gone) and
// forgets those the server has processed without complaint.
void settle_in_flight() {
  if (!bad_window_serials.empty()) {
    for (const unsigned long serial : bad_window_serials) {
      for (const SentMessage &sent : in_flight) {
        if (serial < sent.first_serial || serial > sent.last_serial) continue;
        produce_synthetic_error_reply(sent.text);
        break;
      }
    }
    bad_window_serials.clear();
    produce_synthetic("CONNSTATUS LOGGEDOUT");
  }
  const unsigned long processed = LastKnownRequestProcessed(disp);
  while (!in_flight.empty() && in_flight.front().last_serial <= processed) in_flight.pop_front();
}

class Receiver {
 public:
  void handle(const XEvent &event) {
    if (event.type != ClientMessage) return;
    const XClientMessageEvent &chunk = event.xclient;
    skype_wire::MessageAssembler::ChunkKind kind;
    if (chunk.message_type == message_start) {
      kind = skype_wire::MessageAssembler::ChunkKind::Begin;
    } else if (chunk.message_type == message_continue) {
      kind = skype_wire::MessageAssembler::ChunkKind::Continue;
    } else {
      skype_debug_info("skype_x11", "unknown message type: %d\n", static_cast<int>(chunk.message_type));
      return;
    }
    const std::size_t strays = assembler_.stray_chunks();
    std::optional<std::string> message = assembler_.feed(kind, chunk.data.b);
    if (assembler_.stray_chunks() != strays) {
      if (!in_stray_run_)
        skype_debug_info("skype_x11", "continuation chunk without a message under assembly dropped\n");
      in_stray_run_ = true;
      return;
    }
    in_stray_run_ = false;
    if (message) skype_message_received_from_client(message->c_str());
  }

 private:
  skype_wire::MessageAssembler assembler_;
  bool in_stray_run_ = false;
};

// Takes the queued messages; false when the thread is to end after them.
bool take_outgoing(std::deque<std::string> &batch) {
  std::lock_guard<std::mutex> lock(display_lock);
  batch.swap(outgoing);
  return run_loop;
}

void stop_taking_messages(std::deque<std::string> &unsent) {
  std::lock_guard<std::mutex> lock(display_lock);
  run_loop = false;
  unsent.swap(outgoing);
}

void wait_for_input(int x_fd) {
  pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    ssize_t got = read(wake_fd, &count, sizeof count);
    (void)got;
  }
  if (fds[0].revents & (POLLHUP | POLLERR)) display_lost = true;
}

void receive_message_loop() {
  Receiver receiver;
  const int x_fd = ConnectionNumber(disp);
  std::deque<std::string> batch;
  for (;;) {
    // XPending reads the connection (a system call each time); the events it
    // brought in are then taken from the queue without one.
    while (!display_lost && XPending(disp) > 0) {
      while (XEventsQueued(disp, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(disp, &event);
        receiver.handle(event);
      }
    }
    if (display_lost) break;
    settle_in_flight();
    const bool keep_running = take_outgoing(batch);
    for (const std::string &message : batch) transmit(message);
    settle_in_flight();
    const bool sent_something = !batch.empty();
    batch.clear();
    if (!keep_running) return;  // everything handed over before the stop went out
    if (!sent_something) wait_for_input(x_fd);
  }
  skype_debug_error("skype_x11", "display has disappeared\n");
  std::deque<std::string> unsent;
  stop_taking_messages(unsent);
  // No answer can come any more, neither for what was sent nor for the rest.
  for (const SentMessage &sent : in_flight) produce_synthetic_error_reply(sent.text);
  in_flight.clear();
  for (const std::string &message : unsent) produce_synthetic_error_reply(message);
  produce_synthetic("CONNSTATUS LOGGEDOUT");
}

// ---- main thread ----

void close_display() {
  if (disp != nullptr) {
    if (win != kNoWindow && !display_lost) XDestroyWindow(disp, win);
    XCloseDisplay(disp);
  }
  disp = nullptr;
  win = kNoWindow;
  skype_win = kNoWindow;
  if (wake_fd >= 0) close(wake_fd);
  wake_fd = -1;
}

bool find_skype_window(Window root) {
  const Atom instance = XInternAtom(disp, skype_wire::kInstanceAtomName, True);
  if (instance == None) {
    skype_debug_info("skype_x11", "Could not create skype Atom\n");
    return false;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, bytes_after = 0;
  unsigned char *prop = nullptr;
  const int status = XGetWindowProperty(disp, root, instance, 0, 1, False, XA_WINDOW, &type,
                                        &format, &items, &bytes_after, &prop);
  const bool found = status == Success && format == 32 && items >= 1 && prop != nullptr;
  if (found) skype_win = *reinterpret_cast<unsigned long *>(prop) & 0xFFFFFFFFul;
  if (prop != nullptr) XFree(prop);
  if (!found) skype_debug_info("skype", "Skype instance not found\n");
  return found;
}

bool open_channel() {
  const char *display_name = g_getenv("DISPLAY");
  disp = XOpenDisplay(display_name);
  if (disp == nullptr) {
    skype_debug_info("skype", "Couldn't open display\n");
    return false;
  }
  XSetIOErrorExitHandler(disp, x11_io_error_exit_handler, nullptr);
  message_start = XInternAtom(disp, skype_wire::kBeginAtomName, False);
  message_continue = XInternAtom(disp, skype_wire::kContinueAtomName, False);
  const int screen = DefaultScreen(disp);
  const Window root = RootWindow(disp, screen);
  win = XCreateSimpleWindow(disp, root, 0, 0, 1, 1, 0, BlackPixel(disp, screen),
                            BlackPixel(disp, screen));
  XFlush(disp);
  if (win == 0) {
    win = kNoWindow;
    skype_debug_info("skype", "Could not create X11 messaging window\n");
    return false;
  }
  if (!find_skype_window(root)) return false;
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd >= 0;
}

}  // namespace

gboolean skype_connect() {
  skype_disconnect();  // a new connection replaces any earlier one
  install_error_handlers();
  bad_window_serials.clear();
  in_flight.clear();
  display_lost = false;
  if (!open_channel()) {
    close_display();
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(display_lock);
  try {
    run_loop = true;
    receiving_thread = std::thread(receive_message_loop);
    // Named so that tools (and the wake-up benchmark) can tell it apart.
    pthread_setname_np(receiving_thread.native_handle(), "skype-x11-io");
  } catch (const std::system_error &) {
    run_loop = false;
    close_display();
    return FALSE;
  }
  return TRUE;
}

void skype_disconnect() {
  {
    std::lock_guard<std::mutex> lock(display_lock);
    run_loop = false;  // the thread sends what is queued, then ends
    wake_io_thread();
  }
  if (receiving_thread.joinable()) receiving_thread.join();
  std::lock_guard<std::mutex> lock(display_lock);
  outgoing.clear();
  close_display();
}

gboolean skype_channel_open() {
  std::lock_guard<std::mutex> lock(display_lock);
  return run_loop && !display_lost;
}

void send_message(std::string message) {
  {
    std::lock_guard<std::mutex> lock(display_lock);
    if (run_loop) {
      outgoing.push_back(std::move(message));
      wake_io_thread();
      return;
    }
  }
  // Closed channel: a waiting command learns it at once.
  produce_synthetic_error_reply(message);
}
