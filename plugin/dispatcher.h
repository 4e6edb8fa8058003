// SPDX-License-Identifier: GPL-2.0-or-later
// The notification dispatcher: every unnumbered message from the Skype client
// arrives here on the libpurple main loop and is routed by its object word.
#pragma once

#include <glib.h>

// The main-loop callback for one notification; takes the g_malloc'd text and
// always returns FALSE.
gboolean skype_handle_received_message(gpointer message);

