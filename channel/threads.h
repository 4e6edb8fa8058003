// The plugin's threads: what runs where, and who owns what. This is the one
// place the rule is written; the channel's other headers only say which side
// of it a function is on.
//
// The main thread is the host's: libpurple's main loop, the user's UI.
//   - Every libpurple call, and every callback libpurple makes into the
//     plugin (protocol slots, signals, timers, request and notify answers).
//   - Requests are made, answered and cancelled here: their handlers run on
//     the main loop, once each (channel/skype_requests.h). Nothing here
//     waits for the client: a call returns once its command is handed to
//     the channel.
//   - While the main loop is free it reads the X connection itself (it
//     watches its descriptor): it takes the connection's token, assembles
//     and classifies what arrived (skype_message_received_from_client runs
//     here then, in arrival order), and runs what that handed over at once,
//     behind what the I/O thread had queued before.
//   - The notification dispatcher and every handler (plugin/dispatcher.cpp
//     and the feature folders), the debug lines' writing, and the hand-off's
//     passes that run them.
//   - It owns all libpurple state: accounts, connections, the buddy list,
//     conversations, transfers, and what the plugin keeps in them.
// The I/O thread ("skype-x11-io"), one per open channel, drives the X
// connection whenever the main thread does not hold its token: it sends
// what is queued for it (a caller on the main thread writes a message itself
// only when that cannot block), and it reads whenever the main loop is busy
// (input left unread for a few milliseconds; for some twenty when the main
// loop has just been reading, so that the thread does not wake for every
// message), does not watch the connection (a backlog, or a host without
// descriptor watches) or was woken for it.
// Reading is assembling incoming chunks and classifying each complete
// message in arrival order (a reply's number is matched in the table of
// outstanding commands; everything else is a notification); replies,
// notifications and debug lines go to the main loop through the one
// hand-off queue, so their order is the order of arrival whoever read them.
// It never calls libpurple.
// The channel's synthetic messages (a numbered command's "ERROR" when the
// channel is closed, "CONNSTATUS LOGGEDOUT") are classified on the thread
// that finds the loss: the one reading, or the main thread when it sends on
// a closed channel or closes it; they reach the main loop the same way.
// Any thread may write debug lines (channel/debug.h), hand work to the main
// loop (channel/main_loop_handoff.h) and hand a message to the channel
// (skype_channel_send). Texts handed over belong to the receiver from then on.
//
// Locks: the table of outstanding commands and the request counter have
// their own mutex (channel/skype_messaging.cpp); who drives the connection
// and its outgoing queue have theirs (channel/skype_messaging_x11.cpp); the
// hand-off queue has its own. None is held while calling the host or while
// waiting for another of them.
#pragma once

// Notes the calling thread as the main thread; called once at plugin start-up.
void skype_note_main_thread();
// TRUE on the thread noted as the main thread (FALSE before one is noted).
bool skype_on_main_thread();

// Debug builds stop with a message naming `where` when this runs on another
// thread than the one noted (nothing before one is noted); release builds
// check nothing.
#ifdef NDEBUG
inline void skype_assert_main_thread(const char * /*where*/) {}
#else
void skype_assert_main_thread(const char *where);
#endif
