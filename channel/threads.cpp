// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/threads.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// No destructor: read by threads that may outlive static destruction.
std::atomic<std::thread::id> main_thread{};

#ifndef NDEBUG
// The channel's lock this thread holds: one at most, as each is taken alone.
thread_local const SkypeMutex *held = nullptr;
thread_local bool token_held = false;  // the connection's token
#endif

}  // namespace

void skype_note_main_thread() { main_thread.store(std::this_thread::get_id()); }

bool skype_on_main_thread() {
  const std::thread::id noted = main_thread.load();
  return noted != std::thread::id() && noted == std::this_thread::get_id();
}

#ifndef NDEBUG
void skype_assert_main_thread(const char *where) {
  const std::thread::id noted = main_thread.load();
  if (noted == std::thread::id() || noted == std::this_thread::get_id()) return;
  std::fprintf(stderr, "libskype: %s called off the main thread\n", where);
  std::abort();
}

void skype_assert_no_lock_held(const char *what) {
  if (held == nullptr) return;
  std::fprintf(stderr, "libskype: %s called holding %s\n", what, held->name());
  std::abort();
}

void skype_assert_nothing_held(const char *what) {
  skype_assert_no_lock_held(what);
  if (!token_held) return;
  std::fprintf(stderr, "libskype: %s called holding the X connection's token\n", what);
  std::abort();
}

void skype_note_token_held(bool held_now) { token_held = held_now; }

void SkypeMutex::lock() {
  if (held != nullptr) {
    std::fprintf(stderr, "libskype: %s taken holding %s\n", name_, held->name());
    std::abort();
  }
  mutex_.lock();
  held = this;
}

void SkypeMutex::unlock() {
  held = nullptr;
  mutex_.unlock();
}
#endif

guint skype_host_timeout_add(guint interval_ms, GSourceFunc function, gpointer data) {
  skype_assert_no_lock_held("purple_timeout_add");
  return purple_timeout_add(interval_ms, function, data);
}

void skype_host_timeout_remove(guint handle) {
  skype_assert_nothing_held("purple_timeout_remove");
  purple_timeout_remove(handle);
}

namespace {

// GLib blocks a source while it runs its callback, unless the source may
// recurse; blocking a descriptor's watch takes the descriptor out of the
// loop's poll set and puts it back, and each of the two writes the loop's
// wake-up descriptor: two system calls and an empty turn of the host's loop
// for every reply read. The plugin's watches may run again from a main loop
// their own callback runs (the hand-off keeps the order then), so where the
// host made a GLib descriptor watch of one, it may recurse. A host with a
// loop of its own keeps its sources as they are.
void let_watch_recurse(guint handle) {
  GSource *source = g_main_context_find_source_by_id(nullptr, handle);
  if (source != nullptr && source->source_funcs == &g_io_watch_funcs)
    g_source_set_can_recurse(source, TRUE);
}

}  // namespace

guint skype_host_input_add(int fd, PurpleInputCondition condition, PurpleInputFunction function,
                           gpointer data) {
  skype_assert_nothing_held("purple_input_add");
  const guint handle = purple_input_add(fd, condition, function, data);
  if (handle != 0) let_watch_recurse(handle);
  return handle;
}

void skype_host_input_remove(guint handle) {
  skype_assert_nothing_held("purple_input_remove");
  purple_input_remove(handle);
}
