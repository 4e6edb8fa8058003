// SPDX-License-Identifier: GPL-2.0-or-later
// Work that any thread hands to the libpurple main loop: notifications and
// debug lines, run there one after another in the order they were handed over,
// a few in each pass of the loop.
//
// Once the hand-off is open, the queue is watched through a descriptor of the
// plugin's own with purple_input_add, so a thread wakes the main loop by
// writing to it. A host may share GLib's own wake-up descriptor with another
// process (bitlbee's forking daemon creates its main context before it
// forks), and then a timeout added from another thread can wait for the next
// unrelated event. Until the hand-off is open, a 1 ms timeout drains the queue.
//
// What waits in the queue is counted (the bytes each item declares, and a
// little for the item itself), so that the channel can stop reading from X
// while the main loop is behind, and let the X server hold the rest.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>

// Queues callback(data) for the main loop; its return value is ignored.
// `bytes`: what the data holds, counted in the backlog until the callback
// has run. False (and nothing queued) when the host has no event loop: the
// data stays the caller's.
bool skype_main_loop_handoff(GSourceFunc callback, gpointer data, std::size_t bytes = 0);

// TRUE when nothing waits in the queue: what the main thread would hand
// over now may run at once without passing anything. Main thread.
bool skype_main_loop_handoff_empty();

// The bytes waiting for the main loop. Any thread.
std::size_t skype_main_loop_handoff_backlog();

// True when the backlog is below `limit`. Otherwise false, and `on_room` is
// called once, on the main thread, when the backlog has fallen to half the
// limit. Any thread.
bool skype_main_loop_handoff_room_or_notify(std::size_t limit, std::function<void()> on_room);

// Sets what runs around each pass that runs the queue on the main thread:
// `begins` before its first callback, `ends` after its last, however it
// ends (both or neither; nullptr for none). The transport holds what a
// pass's callbacks send and writes it out at the end in one go
// (channel/send_batch.h). Main thread.
void skype_main_loop_handoff_set_pass_hooks(void (*begins)(), void (*ends)());

// Runs `produce` on the main thread, where what it hands over wakes nobody,
// then runs the queue at once: what other threads queued before comes first,
// and nothing waits for another turn of the main loop. Main thread.
void skype_main_loop_handoff_run_here(const std::function<void()> &produce);

// Creates the descriptor and its watch for this process, unless it has them
// already; one inherited from a parent process is replaced. Main thread.
void skype_main_loop_handoff_open();

// Runs what is queued, then removes the watch and closes the descriptor; what
// comes later goes by timeout again. Main thread.
void skype_main_loop_handoff_close();
