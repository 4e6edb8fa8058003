// The X11 transport to the Skype client: the plugin's messaging window, the
// client's window found through "_SKYPE_INSTANCE", and one I/O thread that
// sleeps in poll() on the X connection and a wake-up descriptor. A caller
// sends its message itself when the connection is free (otherwise the I/O
// thread does); each message goes out whole. The main loop reads what
// arrives itself while it is free, and the I/O thread while it is busy.
#pragma once

#include <glib.h>

#include <string>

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
void send_message(std::string message);

// While one of these lives on a thread, the messages that thread hands to
// the channel are held, and when one ends, all that the thread holds goes
// out together, in order, in one write: a pass of the main loop that
// answers a wave of replies with new requests costs one system call, not
// one per request. An inner one's end sends the outer one's messages too,
// so a main loop run inside a callback still sends what its callbacks
// send. A caller that is going to wait for a reply sends what it holds
// first (skype_channel_send_held).
class SkypeSendBatch {
 public:
  SkypeSendBatch();
  ~SkypeSendBatch();
  SkypeSendBatch(const SkypeSendBatch &) = delete;
  SkypeSendBatch &operator=(const SkypeSendBatch &) = delete;
};

// Sends what the calling thread holds now, inside a SkypeSendBatch too.
void skype_channel_send_held();

// TRUE when a process named exactly "skype" runs as this user.
gboolean is_skype_running();
// Starts the command line "skype" in the background. FALSE, with the reason
// in `error` (may be NULL), when it could not be started at all.
gboolean exec_skype(GError **error = nullptr);
