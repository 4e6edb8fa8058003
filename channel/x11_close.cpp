#include "channel/x11_close.h"

// The display's flags; apart from this file the channel uses only Xlib's
// public interface (Xlibint.h brings macros that clash with C++ headers).
#include <X11/Xlibint.h>

void skype_x11_close_at_once(Display *display) {
  // A display marked as closing already gets no closing requests and no
  // round trip: XCloseDisplay only disconnects and frees.
  display->flags |= XlibDisplayClosing;
  XCloseDisplay(display);
}
