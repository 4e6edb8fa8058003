// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated client's side of the X11 transport: its own window, the
// "_SKYPE_INSTANCE" root property that announces it, and messages in both
// directions in the shared 20-byte ClientMessage framing. Single-threaded:
// the owner polls fd() and calls read_messages() when it is readable.
#pragma once

#include "channel/wire_framing.h"

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sim {

class X11Endpoint {
 public:
  struct Incoming {
    // The window named in the message's events: where answers go.
    Window peer;
    std::string text;
  };

  // Opens the display ($DISPLAY when null) and creates the window; throws
  // std::runtime_error on failure.
  explicit X11Endpoint(const char *display_name = nullptr);
  ~X11Endpoint();
  X11Endpoint(const X11Endpoint &) = delete;
  X11Endpoint &operator=(const X11Endpoint &) = delete;

  Window window() const { return window_; }
  int fd() const;

  // Puts the window id into the root property "_SKYPE_INSTANCE".
  void publish();
  // Deletes "_SKYPE_INSTANCE" when it still names this window.
  void withdraw();
  // Destroys the window; messages sent to it then fail with BadWindow.
  void vanish();

  // Hands every complete message queued on the connection to `deliver`.
  void read_messages(const std::function<void(Incoming)> &deliver);
  // Queues one message for `peer`; flush() sends what is queued.
  void send(Window peer, std::string_view text);
  // As another program on the display would: a message whose events name a
  // second window of this connection, not the client's.
  void send_foreign(Window peer, std::string_view text);
  // The client's message and a foreign one, their chunks alternating: the
  // client's BEGIN chunk, the foreign BEGIN chunk, then one continuation
  // chunk of each in turn while both have any.
  void send_interleaved(Window peer, std::string_view text, std::string_view foreign);
  void flush();
  // Events already read into Xlib's queue and not yet taken.
  bool has_queued_events();

 private:
  Display *display_ = nullptr;
  Window window_ = 0;
  bool vanished_ = false;
  Window foreign_window();
  Atom begin_atom_ = 0;
  Atom continue_atom_ = 0;
  Atom instance_atom_ = 0;
  Window foreign_window_ = 0;  // created at the first foreign message
  // One assembler per sending window, so two peers cannot mix their chunks.
  std::map<Window, skype_wire::MessageAssembler> assemblers_;
};

}  // namespace sim
