// Closing an Xlib display without the round trip that XCloseDisplay makes.
#pragma once

#include <X11/Xlib.h>

// Frees the display and disconnects at once. XCloseDisplay first sends
// closing requests of its own and waits for the server to have processed
// them, which means reading everything the server holds for this client
// (all of a flood) and meeting the end of a server that goes meanwhile.
// What the caller wants sent must be flushed before.
void skype_x11_close_at_once(Display *display);
