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
#pragma once

#include <glib.h>

// Queues callback(data) for the main loop; its return value is ignored.
// False (and nothing queued) when the host has no event loop: the data stays
// the caller's.
bool skype_main_loop_handoff(GSourceFunc callback, gpointer data);

// Creates the descriptor and its watch for this process, unless it has them
// already; one inherited from a parent process is replaced. Main thread.
void skype_main_loop_handoff_open();

// Runs what is queued, then removes the watch and closes the descriptor; what
// comes later goes by timeout again. Main thread.
void skype_main_loop_handoff_close();
