// SPDX-License-Identifier: GPL-2.0-or-later
// Closing an Xlib display without the round trip that XCloseDisplay makes.
#pragma once

#include <X11/Xlib.h>

// Frees the display and disconnects at once. XCloseDisplay first sends
// closing requests of its own and waits for the server to have processed
// them, keeping everything the server holds for this client (all of a flood)
// in memory on the way, and meeting the end of a server that goes meanwhile.
// The caller makes sure before that the server has what was sent.
void skype_x11_close_at_once(Display *display);
