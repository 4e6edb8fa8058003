// SPDX-License-Identifier: GPL-2.0-or-later
// Commands to the Skype client and the matching of their replies.
//
// A request (channel/skype_requests.h) goes out as "#<n> <command>"; the
// client answers "#<n> <reply>". Every message from the client that is not
// numbered is a notification and is handed to the notification handler on
// the libpurple main loop. Nothing here waits for the client. Which thread
// runs what: channel/threads.h.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The main-loop callback that receives every notification text (a g_malloc'd
// string it takes over); it must return FALSE. Set once at plugin start-up,
// before the channel opens: it also makes this the channel's receiver.
using SkypeNotificationHandler = gboolean (*)(gpointer message);
void skype_set_notification_handler(SkypeNotificationHandler handler);

// TRUE once a request has timed out, until the client sends anything again:
// work that would only meet more time-outs (rereading a message, fetching
// icons, the synchronisation) stops meanwhile. The state outlives the
// connection.
bool skype_client_unresponsive();

// Classifies one synthetic message of the channel ("#<n> ERROR" for a
// command that never reached the client, "CONNSTATUS LOGGEDOUT"); the text
// stays the caller's. Runs on the thread that found the loss: the one
// reading the client, or the main thread when it sends on a closed channel
// or closes it.
// A reply's number is matched in the table of outstanding requests
// (channel/skype_requests.h) and its answer handed to the main loop;
// anything else is handed there as a notification.
void skype_message_received(const char *orig_message);
// The same for a message that really came from the client: it also shows
// that the client answers again. Runs on the thread that reads the client,
// the main thread while its loop is free and the I/O thread otherwise, in
// arrival order, holding the connection (channel/threads.h).
void skype_message_received_from_client(const char *orig_message);

// The client went away: every outstanding request ends at once, with the
// loss of the client. Any thread.
void skype_requests_client_lost();

// Splits a numbered message "#<n> <reply>" into its number and the rest.
// False when no number of 32 bits follows the '#'.
bool skype_parse_numbered(std::string_view message, std::uint32_t &number,
                          std::string_view &reply);

// The function that carries every outgoing message to the client: the X11
// channel's skype_channel_send unless a test or fuzz harness put another in its
// place (nullptr puts the X11 one back). Set on the main thread while no
// command is on its way.
using SkypeTransport = void (*)(std::string message);
void skype_set_transport(SkypeTransport transport);

// Seams for tests of the numbering and the time-out.
void skype_messaging_set_next_number(std::uint32_t n);
void skype_messaging_set_reply_timeout(std::chrono::milliseconds timeout);
