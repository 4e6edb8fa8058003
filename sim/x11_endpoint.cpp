// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/x11_endpoint.h"

#include "sim/log.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

// The error logged last, and how often it came again since.
struct LoggedError {
  // No X error has code -1, so the first error never counts as a repeat.
  int code = -1, request = -1;
  unsigned long resource = 0;
  long repeats = 0;
};
// Global because Xlib's error handler serves the whole process and is passed no user data.
LoggedError last_error;

// A peer that went away makes sends fail; that must not end the simulator.
// Each chunk of a long answer to a window that is gone fails on its own:
// repeats of the same error are counted, not logged one by one, which took
// seconds for a long message and held up every later answer.
int log_x_error(Display *display, XErrorEvent *error) {
  if (error->error_code == last_error.code && error->request_code == last_error.request &&
      error->resourceid == last_error.resource) {
    // The count is logged only when a different error arrives: five equal errors give one line,
    // and "4 more times" just before the next different one.
    ++last_error.repeats;
    return 0;
  }
  if (last_error.repeats > 0)
    log_line("(the X error before came " + std::to_string(last_error.repeats) + " more times)");
  last_error = LoggedError{error->error_code, error->request_code, error->resourceid, 0};
  char text[128] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  log_line("X error " + std::to_string(error->error_code) + " (" + text + ") on request " +
           std::to_string(error->request_code) + " for resource " +
           std::to_string(error->resourceid));
  return 0;
}

// Says which display was tried and how to get one: the simulator is mostly
// started by hand when DISPLAY is missing or names the desktop of another session.
std::string cannot_open_display_text(const char *display_name) {
  // Follows XOpenDisplay, which takes DISPLAY when the name is null. An empty name is reported
  // like an unset one.
  const char *name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
  std::string text = name != nullptr && *name != '\0'
                         ? "cannot open the X display \"" + std::string(name) + "\" named by DISPLAY"
                         : std::string("cannot open an X display: DISPLAY is not set");
  return text +
         "; run it on an X server of your own (Xvfb :99 -nolisten tcp & then DISPLAY=:99"
         " skype_sim ...), or use bash scripts/demo, which starts a private Xvfb and the"
         " simulator on it";
}

}  // namespace

X11Endpoint::X11Endpoint(const char *display_name) {
  // Xlib's default handler prints the error and exits the process, so this one is in place before
  // any request is made.
  XSetErrorHandler(log_x_error);
  display_ = XOpenDisplay(display_name);
  if (!display_) throw std::runtime_error(cannot_open_display_text(display_name));
  const int screen = DefaultScreen(display_);
  // The window is never mapped; it serves as an address. Client messages sent to it with an empty
  // event mask go to the client that created it, so no events need to be selected.
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0,
                                BlackPixel(display_, screen), BlackPixel(display_, screen));
  XStoreName(display_, window_, "Skype");
  begin_atom_ = XInternAtom(display_, skype_wire::kBeginAtomName, False);
  continue_atom_ = XInternAtom(display_, skype_wire::kContinueAtomName, False);
  instance_atom_ = XInternAtom(display_, skype_wire::kInstanceAtomName, False);
  XSync(display_, False);
}

X11Endpoint::~X11Endpoint() {
  if (!display_) return;
  // After vanish() the window is already gone, and destroying it again would raise BadWindow. A
  // foreign window needs no call of its own, as closing the connection destroys it.
  if (!vanished_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

int X11Endpoint::fd() const { return ConnectionNumber(display_); }

void X11Endpoint::publish() {
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the id must be
  // held in an unsigned long and not in a 32-bit type.
  const unsigned long id = window_;
  XChangeProperty(display_, DefaultRootWindow(display_), instance_atom_, XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(&id), 1);
  // Waits for the server, so the property is in place when this returns.
  XSync(display_, False);
}

void X11Endpoint::withdraw() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  const Window root = DefaultRootWindow(display_);
  // The order of the tests matters: `data` is read only once the call has succeeded and one 32-bit
  // item has arrived. If another instance has since put its own window there, the property is left
  // alone.
  if (XGetWindowProperty(display_, root, instance_atom_, 0, 1, False, XA_WINDOW, &type, &format,
                         &items, &after, &data) == Success &&
      format == 32 && items == 1 && *reinterpret_cast<unsigned long *>(data) == window_) {
    XDeleteProperty(display_, root, instance_atom_);
  }
  // Stands outside the test because Xlib may allocate a buffer even when the property does not
  // match.
  if (data) XFree(data);
  XSync(display_, False);
}

void X11Endpoint::vanish() {
  if (vanished_) return;
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  // window_ keeps its old id, so later messages still name the destroyed window. The root property
  // is not touched either; only withdraw() removes it.
  vanished_ = true;
}

void X11Endpoint::read_messages(const std::function<void(Incoming)> &deliver) {
  // XPending reads the connection; the queue it filled drains without a read each.
  while (XEventsQueued(display_, QueuedAlready) > 0 || XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Everything else is taken from the queue and dropped; data.b is meaningful only for format 8.
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    const XClientMessageEvent &chunk = event.xclient;
    using Kind = skype_wire::MessageAssembler::ChunkKind;
    Kind kind;
    if (chunk.message_type == begin_atom_) kind = Kind::Begin;
    else if (chunk.message_type == continue_atom_) kind = Kind::Continue;
    else continue;
    // The assembler is created at a window's first chunk and kept between calls, so a message may
    // arrive over several reads. feed() gives a result only once the message is complete.
    auto message = assemblers_[chunk.window].feed(kind, chunk.data.b);
    if (message) deliver(Incoming{chunk.window, std::move(*message)});
  }
}

namespace {

void send_chunk(Display *display, Window from, Window peer, Atom type,
                const skype_wire::Chunk &chunk) {
  XClientMessageEvent event{};
  event.type = ClientMessage;
  event.display = display;
  // Names the sender, not the destination: the receiver tells peers apart by this field, which is
  // how a foreign message differs from the client's own.
  event.window = from;
  event.format = 8;
  event.message_type = type;
  // A chunk must fit the 20 bytes of data.b; bytes it does not fill stay zero from the
  // initialisation above.
  std::memcpy(event.data.b, chunk.data(), chunk.size());
  // With mask 0 the event goes to the client that created `peer`. A peer that is gone shows up
  // later, in log_x_error, and not in a result here.
  XSendEvent(display, peer, False, 0, reinterpret_cast<XEvent *>(&event));
}

}  // namespace

void X11Endpoint::send(Window peer, std::string_view text) {
  const std::vector<skype_wire::Chunk> chunks = skype_wire::split_message(text);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    send_chunk(display_, window_, peer, i == 0 ? begin_atom_ : continue_atom_, chunks[i]);
}

Window X11Endpoint::foreign_window() {
  // Created once and reused, so all foreign messages come from the same window id.
  if (foreign_window_ == 0) {
    const int screen = DefaultScreen(display_);
    foreign_window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0,
                                          BlackPixel(display_, screen), BlackPixel(display_, screen));
  }
  return foreign_window_;
}

void X11Endpoint::send_foreign(Window peer, std::string_view text) {
  const Window from = foreign_window();
  const std::vector<skype_wire::Chunk> chunks = skype_wire::split_message(text);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    send_chunk(display_, from, peer, i == 0 ? begin_atom_ : continue_atom_, chunks[i]);
}

void X11Endpoint::send_interleaved(Window peer, std::string_view text, std::string_view foreign) {
  const Window from = foreign_window();
  const std::vector<skype_wire::Chunk> own = skype_wire::split_message(text);
  const std::vector<skype_wire::Chunk> other = skype_wire::split_message(foreign);
  // Runs to the longer of the two, and the shorter one drops out: three own chunks and one foreign
  // go out as own, foreign, own, own.
  for (std::size_t i = 0; i < std::max(own.size(), other.size()); ++i) {
    const Atom type = i == 0 ? begin_atom_ : continue_atom_;
    if (i < own.size()) send_chunk(display_, window_, peer, type, own[i]);
    if (i < other.size()) send_chunk(display_, from, peer, type, other[i]);
  }
}

// Writes out the buffered requests without waiting for the server, unlike XSync.
void X11Endpoint::flush() { XFlush(display_); }

// Does no reading. Events that an XSync pulled into the queue no longer make fd() readable, so a
// caller about to block in poll() has to ask here first.
bool X11Endpoint::has_queued_events() { return XEventsQueued(display_, QueuedAlready) > 0; }

}  // namespace sim
