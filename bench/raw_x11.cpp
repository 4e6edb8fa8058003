// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/raw_x11.h"
#include "channel/wire_framing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Measures what bare ClientMessage traffic over an X11 display costs, and talks to a Skype client
// without the plugin. A Client is one display connection with an unmapped window that serves as
// its address. RawX11Pair joins two of them: the calling thread sends through one and counts the
// answers, while a second thread echoes from the other until it is told to quit. RawSkypeClient
// uses a single Client, finds the Skype client's window through a property of the root window, and
// matches replies to commands by number. Waits have no time limit, so a lost answer blocks the
// caller.
struct Client {
  Display *display = nullptr;
  Window window = 0;
  Atom type = None;

  explicit Client(const std::string &name) {
    display = XOpenDisplay(name.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open display " + name);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    type = XInternAtom(display, "BENCH_PING", False);
    XFlush(display);
  }
  ~Client() {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  // Sends a message of `chunks` ClientMessages. The last one carries, in
  // byte 19, how many chunks the answer is to have; earlier ones carry 0,
  // so a message of several chunks is answered once, like a command.
  void send_to(Window target, int chunks, int answer_chunks) {
    queue_to(target, chunks, answer_chunks);
    XFlush(display);
  }

  // The same without the flush, so several messages go out together.
  void queue_to(Window target, int chunks, int answer_chunks) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = window;  // where the answer goes
    event.xclient.message_type = type;
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, "#1 PING", 8);
    for (int i = 0; i < chunks; ++i) {
      // Byte 19 is the last of the 20 data bytes, clear of the 8 that the text and its zero take.
      // With 3 chunks and 2 answer chunks the bytes sent are 0, 0, 2. The count travels in one
      // char, so it must stay within 127.
      event.xclient.data.b[19] = static_cast<char>(i + 1 == chunks ? answer_chunks : 0);
      // With an event mask of 0 the server delivers to the client that created the target window,
      // so neither side has to select any events.
      XSendEvent(display, target, False, 0, &event);
    }
  }

  // The next ClientMessage, waiting in poll() like the channel does.
  XClientMessageEvent next_message() {
    for (;;) {
      // Xlib may already have read events off the socket into its own queue, and poll() would not
      // wake for those. So the queue must be empty before the wait; XPending also flushes output
      // and reads what has arrived.
      while (XEventsQueued(display, QueuedAlready) > 0 || XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage) return event.xclient;
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      // The result is not needed: after an interrupted wait the loop looks at the queue again and
      // comes back here.
      poll(&fd, 1, -1);
    }
  }
};

}  // namespace

// Once the thread runs, only it uses the answerer's display, and the caller's display stays with
// the owner's thread, so no Xlib connection is shared between threads. Both clients are declared
// before the thread and are open when it starts.
struct RawX11Pair::Impl {
  Client caller;
  Client answerer;
  std::thread answering;

  explicit Impl(const std::string &name) : caller(name), answerer(name) {
    answering = std::thread([this] {
      for (;;) {
        XClientMessageEvent message = answerer.next_message();
        if (std::strcmp(message.data.b, "QUIT") == 0) return;
        const int answer_chunks = message.data.b[19];
        // A zero count marks an earlier chunk of a longer request. The answer itself carries 0.
        if (answer_chunks > 0) answerer.send_to(message.window, answer_chunks, 0);
      }
    });
  }
  // The thread sits in a poll() without timeout, so a message has to wake it. The join must finish
  // before the members are destroyed, as that closes the display the thread reads from.
  ~Impl() {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = caller.window;
    event.xclient.message_type = caller.type;
    event.xclient.format = 8;
    std::strcpy(event.xclient.data.b, "QUIT");
    XSendEvent(caller.display, answerer.window, False, 0, &event);
    XFlush(caller.display);
    answering.join();
  }
};

RawX11Pair::RawX11Pair(const std::string &display_name)
    : impl_(std::make_unique<Impl>(display_name)) {}
RawX11Pair::~RawX11Pair() = default;

void RawX11Pair::round_trip(int answer_chunks, int request_chunks) {
  impl_->caller.send_to(impl_->answerer.window, request_chunks, answer_chunks);
  // One message arrives per answer chunk; with 0 answer chunks this returns without waiting.
  for (int i = 0; i < answer_chunks; ++i) impl_->caller.next_message();
}

void RawX11Pair::wave_round_trip(int requests, int answer_chunks, int request_chunks) {
  for (int i = 0; i < requests; ++i)
    impl_->caller.queue_to(impl_->answerer.window, request_chunks, answer_chunks);
  // The single flush comes after all requests are queued, so none waits for another's answer. 3
  // requests with 2 answer chunks each then take 6 messages to complete.
  XFlush(impl_->caller.display);
  for (int i = 0; i < requests * answer_chunks; ++i) impl_->caller.next_message();
}

double RawX11Pair::mean_wave_seconds(int count, int requests, int answer_chunks,
                                     int request_chunks) {
  // A tenth of the count, plus one, runs untimed first: 201 waves for a count of 2000. The count
  // must be above zero, as it divides the elapsed time.
  for (int i = 0; i < count / 10 + 1; ++i) wave_round_trip(requests, answer_chunks, request_chunks);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) wave_round_trip(requests, answer_chunks, request_chunks);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / count;
}

double RawX11Pair::mean_round_trip_seconds(int count, int answer_chunks, int request_chunks) {
  for (int i = 0; i < count / 10 + 1; ++i) round_trip(answer_chunks, request_chunks);  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) round_trip(answer_chunks, request_chunks);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / count;
}

struct RawSkypeClient::Impl {
  Client self;
  Window client = 0;
  Atom begin = None;
  Atom more = None;
  unsigned long next_number = 1000000000;  // far from the plugin's own numbers

  explicit Impl(const std::string &name) : self(name) {
    Display *display = self.display;
    begin = XInternAtom(display, skype_wire::kBeginAtomName, False);
    more = XInternAtom(display, skype_wire::kContinueAtomName, False);
    const Atom instance = XInternAtom(display, skype_wire::kInstanceAtomName, False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char *data = nullptr;
    // Reads one item of the root window's property. Xlib hands out 32-bit items as unsigned longs,
    // whatever their size on the platform, hence the cast. A missing property still returns
    // Success, but with format 0 and no items, so the format and item count are checked too.
    if (XGetWindowProperty(display, DefaultRootWindow(display), instance, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &left, &data) == Success &&
        data != nullptr && format == 32 && items == 1)
      client = static_cast<Window>(*reinterpret_cast<unsigned long *>(data));
    if (data != nullptr) XFree(data);
    // The connection is closed on this path too, since self is already fully constructed.
    if (client == 0) throw std::runtime_error("no client window on display " + name);
  }
};

RawSkypeClient::RawSkypeClient(const std::string &display_name)
    : impl_(std::make_unique<Impl>(display_name)) {}
RawSkypeClient::~RawSkypeClient() = default;

std::string RawSkypeClient::round_trip(const std::string &command) {
  Impl &c = *impl_;
  // The closing space is part of the tag, so a longer number that starts with the same digits does
  // not match.
  const std::string tag = "#" + std::to_string(c.next_number++) + " ";
  bool first = true;
  for (const skype_wire::Chunk &chunk : skype_wire::split_message(tag + command)) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = c.self.display;
    event.xclient.window = c.self.window;  // where the answer goes
    // The message type tells the receiver where a message starts: the first chunk has the begin
    // atom, later ones the continue atom.
    event.xclient.message_type = first ? c.begin : c.more;
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, chunk.data(), chunk.size());
    XSendEvent(c.self.display, c.client, False, 0, &event);
    first = false;
  }
  XFlush(c.self.display);
  skype_wire::MessageAssembler assembler(skype_wire::kMaxReplyLength);
  for (;;) {
    const XClientMessageEvent message = c.self.next_message();
    // Chunks from any other window would get mixed into the message being assembled.
    if (message.window != c.client) continue;
    using Kind = skype_wire::MessageAssembler::ChunkKind;
    const Kind kind = message.message_type == c.begin ? Kind::Begin : Kind::Continue;
    // The assembler yields text only once a message is complete. Messages without this call's tag
    // are dropped and the wait goes on; for the first command, "#1000000000 PONG" is returned as
    // "PONG".
    if (std::optional<std::string> text = assembler.feed(kind, message.data.b))
      if (text->compare(0, tag.size(), tag) == 0) return text->substr(tag.size());
  }
}

}  // namespace bench
