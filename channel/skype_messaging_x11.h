// The X11 transport to the Skype client: the plugin's messaging window, the
// client's window found through "_SKYPE_INSTANCE", and one I/O thread that
// owns the display connection. The thread blocks in poll() on the X
// connection and a wake-up descriptor; outgoing messages are queued to it and
// each goes out whole.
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

// TRUE when a process named exactly "skype" runs as this user.
gboolean is_skype_running();
// Starts the command line "skype" in the background. FALSE, with the reason
// in `error` (may be NULL), when it could not be started at all.
gboolean exec_skype(GError **error = nullptr);
