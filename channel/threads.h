// SPDX-License-Identifier: GPL-2.0-or-later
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
// The I/O thread calls libpurple only as any thread may (below).
// The channel's synthetic messages (a numbered command's "ERROR" when the
// channel is closed, "CONNSTATUS LOGGEDOUT") are classified on the thread
// that finds the loss: the one reading, or the main thread when it sends on
// a closed channel or closes it; they reach the main loop the same way.
// Any thread may write debug lines (channel/debug.h), hand work to the main
// loop (channel/main_loop_handoff.h) and hand a message to the channel
// (skype_channel_send). Texts handed over belong to the receiver from then on.
//
// Locks. The channel's locks are its mutexes (SkypeMutex, below): the one
// of the table of outstanding commands and the request counter
// (channel/skype_messaging.cpp), the hand-off queue's
// (channel/main_loop_handoff.cpp), and in the transport
// (channel/skype_messaging_x11.cpp) the open connection's, each connection's
// outgoing queue's, its token's flag's and the abandoned displays'. Each is
// taken alone and held only to read or change what it guards: no thread
// holds one while it calls the host (libpurple or the GLib main loop:
// timeouts, input watches, debug lines), while it runs or destroys a
// callback or a request's handler, or while it takes another of them (a
// condition's wait releases its lock meanwhile). So none of them waits for
// another, and a host that runs a timeout at once, or whose callbacks take
// these locks on another thread, cannot deadlock with the plugin.
// The one exception is the connection's token, which is not a lock of this
// kind. It says who drives the X connection and is held for a whole turn of
// driving, so that what arrives is read and classified in arrival order
// (above): its holder makes the Xlib calls, takes the locks above one at a
// time like any thread, writes debug lines and hands replies and
// notifications to the main loop, and so may add the hand-off's timeout
// (below). It makes no other host call and runs no handler. Holding it
// deadlocks nothing: no thread waits for it holding a lock, only the I/O
// thread (and connect, before that thread exists) waits for it at all, and
// the main thread only tries for it.
// Off the main thread the channel calls libpurple only for the getters that
// say whether there is an event loop and whether debug lines are written,
// and for purple_timeout_add: the hand-off's 1 ms timeout while it has no
// descriptor of its own (before the first login, or in a host that cannot
// watch one).
// Debug builds check the rule: a thread notes the channel's lock it holds
// and whether it holds the token, and taking another lock, calling the host
// through the wrappers below, writing a debug line or running a request's
// handler where the rule forbids it stops the process with a message naming
// the place and what is held.
#pragma once

#include <eventloop.h>
#include <glib.h>

#include <mutex>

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

// One of the channel's locks, taken alone (see above). `name` says what it
// guards, for the message of a failed check. Works with std::lock_guard and
// std::unique_lock; a condition waits on it with std::condition_variable_any.
class SkypeMutex {
 public:
  explicit constexpr SkypeMutex(const char *name) : name_(name) {}
  SkypeMutex(const SkypeMutex &) = delete;
  SkypeMutex &operator=(const SkypeMutex &) = delete;
#ifdef NDEBUG
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
#else
  void lock();
  void unlock();
#endif
  const char *name() const { return name_; }

 private:
  std::mutex mutex_;
  const char *name_;
};

// Debug builds stop with a message naming `what` (a host call, "skype_debug")
// and what is held when the calling thread holds one of the channel's locks;
// the second also when it holds the connection's token. Release builds
// check nothing.
#ifdef NDEBUG
inline void skype_assert_no_lock_held(const char * /*what*/) {}
inline void skype_assert_nothing_held(const char * /*what*/) {}
inline void skype_note_token_held(bool /*held*/) {}
#else
void skype_assert_no_lock_held(const char *what);
void skype_assert_nothing_held(const char *what);
// The connection's token tells when this thread takes and releases it.
void skype_note_token_held(bool held);
#endif

// The host's main-loop calls that the channel makes, each checked first:
// adding a timeout (the hand-off's, also under the token) with
// skype_assert_no_lock_held, the others with skype_assert_nothing_held.
guint skype_host_timeout_add(guint interval_ms, GSourceFunc function, gpointer data);
void skype_host_timeout_remove(guint handle);
guint skype_host_input_add(int fd, PurpleInputCondition condition, PurpleInputFunction function,
                           gpointer data);
void skype_host_input_remove(guint handle);
