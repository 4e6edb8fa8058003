// SPDX-License-Identifier: GPL-2.0-or-later
// The X11 transport to the Skype client: the plugin's messaging window, the
// client's window found through "_SKYPE_INSTANCE", and one I/O thread that
// sleeps in poll() on the X connection and a wake-up descriptor. A caller
// sends its message itself when the connection is free (otherwise the I/O
// thread does); each message goes out whole. The main loop reads what
// arrives itself while it is free, and the I/O thread while it is busy.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

// Opens the channel. TRUE when it is open and its I/O thread runs.
gboolean skype_connect();

// Transmits everything handed over before the call, then closes the channel.
// Safe when the channel is not open.
void skype_disconnect();

// TRUE while the channel is open and its X connection works.
gboolean skype_channel_open();

// Hands one message to the I/O thread. On a closed channel a numbered message
// ("#<n> ...") gets the synthetic reply "#<n> ERROR" at once; an unnumbered
// one is dropped.
void skype_channel_send(std::string message);

// Where the channel hands on what becomes of messages. The layer that
// numbers commands and classifies what arrives sets it once, before the
// channel opens; until then nothing is handed on. Each function runs on the
// thread that finds the event (channel/threads.h).
struct SkypeChannelReceiver {
  // A whole message from the client's window, in arrival order.
  void (*received)(const char *message);
  // A message that never reached the client: the channel was closed or the
  // client gone.
  void (*unsent)(const std::string &message);
  // The client went away; once per connection.
  void (*client_lost)();
  // Whether a message whose first chunk is `head` answers a command that
  // waits for it: such a message may be as long as skype_wire::kMaxReplyLength.
  // Asked again as each further megabyte of it arrives: the answer is on its way.
  bool (*awaited)(std::string_view head);
  // A message that began with `head` was dropped for its length.
  void (*too_long)(std::string_view head);
};
void skype_channel_set_receiver(const SkypeChannelReceiver *receiver);

// TRUE when a process named exactly "skype" runs as this user.
gboolean skype_client_is_running();
// The command name of process `pid` when it runs as this user; "" for any
// other, and for one that has ended.
std::string skype_own_process_name(int pid);
// Whether a command name is the Skype client program's: "skype", or the
// program that the environment variable SKYPE_CLIENT_PROGRAM names (the
// tests name their simulator there).
bool skype_is_client_program(const std::string &command_name);
// Starts the command line "skype" in the background. FALSE, with the reason
// in `error` (may be NULL), when it could not be started at all.
gboolean skype_client_start(GError **error = nullptr);
