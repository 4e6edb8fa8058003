// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/x11_close.h"

// The display's flags; apart from this file the channel uses only Xlib's
// public interface (Xlibint.h brings macros that clash with C++ headers).
#include <X11/Xlibint.h>

void skype_x11_close_at_once(Display *display) {
  // What XCloseDisplay would free before its round trip; these calls only
  // queue requests.
  for (int i = 0; i < display->nscreens; ++i) XFreeGC(display, display->screens[i].default_gc);
  if (display->cursor_font != None) XUnloadFont(display, display->cursor_font);
  // A display marked as closing already gets no round trip: XCloseDisplay
  // only disconnects and frees the rest.
  display->flags |= XlibDisplayClosing;
  XCloseDisplay(display);
}
