// Commands to the Skype client and the matching of their replies.
//
// A command that waits for its reply goes out as "#<n> <command>"; the client
// answers "#<n> <reply>". Every message from the client that is not numbered
// is a notification and is handed to the notification handler on the
// libpurple main loop. Which thread runs what: channel/threads.h.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The main-loop callback that receives every notification text (a g_malloc'd
// string it takes over); it must return FALSE. Set once at plugin start-up.
using SkypeNotificationHandler = gboolean (*)(gpointer message);
void skype_set_notification_handler(SkypeNotificationHandler handler);

// Sends a numbered command and waits up to about 10 seconds for its reply.
// Returns a g_free'd string: the reply text, or "" on time-out or when the
// reply begins with "ERROR".
gchar *skype_send_message(const char *message_format, ...) G_GNUC_PRINTF(1, 2);

// The same in two halves, so that several commands can be on their way at
// once: _start sends the numbered command and returns its request number at
// once; _finish waits for that reply (until the command's own time-out,
// counted from its start) and gives what skype_send_message would. Every
// started command must be finished exactly once.
std::uint32_t skype_send_message_start(const char *message_format, ...) G_GNUC_PRINTF(1, 2);
gchar *skype_send_message_finish(std::uint32_t number);

// TRUE once a reply has timed out, until the client sends anything again.
// Meanwhile every wait gives up after a moment (0.1 s; its command is still
// sent), so a client that hangs freezes the host for one time-out, not one
// per command, and one that recovers is used again at once. The state
// outlives the connection.
bool skype_client_unresponsive();

// Sends a command without waiting; nothing is learned about delivery.
void skype_send_message_nowait(const char *message_format, ...) G_GNUC_PRINTF(1, 2);

// Classifies one complete incoming (or synthetic) message; the text stays the
// caller's. Called in arrival order by whichever thread drives the
// connection: the I/O thread, or a waiting caller on the main thread
// (channel/threads.h).
void skype_message_received(const char *orig_message);
// The same for a message that really came from the client (not a synthetic
// one): it also shows that the client answers again.
void skype_message_received_from_client(const char *orig_message);

// The client went away: every outstanding command ends at once (a request
// with the loss of the client, a waiting caller with ""). Any thread.
void skype_requests_client_lost();

// Splits a numbered message "#<n> <reply>" into its number and the rest.
// False when no number of 32 bits follows the '#'.
bool skype_parse_numbered(std::string_view message, std::uint32_t &number,
                          std::string_view &reply);

// The function that carries every outgoing message to the client: the X11
// channel's send_message unless a test or fuzz harness put another in its
// place (nullptr puts the X11 one back). Set on the main thread while no
// command is on its way.
using SkypeTransport = void (*)(std::string message);
void skype_set_transport(SkypeTransport transport);

// Seams for tests of the numbering and the wait.
void skype_messaging_set_next_number(std::uint32_t n);
void skype_messaging_set_reply_timeout(std::chrono::milliseconds timeout);
