// SPDX-License-Identifier: GPL-2.0-or-later
// Debug lines that any thread may write. Each line is formatted at once and
// carried to the libpurple main loop, where it goes to purple_debug.
#pragma once

#include <glib.h>
#include <debug.h>

#include <cstdarg>

struct SkypeDebugWrapper {
  PurpleDebugLevel level;
  gchar *category;
  gchar *message;
};

void skype_debug_vargs(PurpleDebugLevel level, const gchar *category, const gchar *format,
                       va_list args) G_GNUC_PRINTF(3, 0);
void skype_debug(PurpleDebugLevel level, const gchar *category, const gchar *format, ...)
    G_GNUC_PRINTF(3, 4);
void skype_debug_info(const gchar *category, const gchar *format, ...) G_GNUC_PRINTF(2, 3);
void skype_debug_warning(const gchar *category, const gchar *format, ...) G_GNUC_PRINTF(2, 3);
void skype_debug_error(const gchar *category, const gchar *format, ...) G_GNUC_PRINTF(2, 3);

// Main-loop callback: writes one line and frees its record. Always FALSE.
gboolean skype_debug_cb(gpointer wrapper);
