// SPDX-License-Identifier: GPL-2.0-or-later
// Small text helpers shared by the whole plugin.
#pragma once

#include <glib.h>

#include <cstddef>
#include <ctime>
#include <string_view>

// Plain text made safe for libpurple's markup; g_free'd. NULL for NULL.
gchar *skype_strdup_withhtml(const gchar *src);

// The local date and time in libpurple's long format; g_free'd.
gchar *skype_format_timestamp(time_t timestamp);

// A g_free'd copy of the text; "" (never NULL) for an empty one.
gchar *skype_strdup_view(std::string_view text);

// A g_free'd copy of the text without control characters (C0, DEL, C1),
// for names, moods and other text that libpurple shows or stores. Text that is
// not valid UTF-8 is made valid first. With `keep_line_feeds` line feeds stay
// (texts shown on several lines).
gchar *skype_strip_controls(std::string_view text, bool keep_line_feeds = false);
// The same for what people write (bodies, edits, topics, reasons), both
// ways: tabs and line feeds stay, every other control character goes, so
// that none of them can act on a host (IRC's CTCP, a terminal's escapes).
gchar *skype_strip_message_controls(std::string_view text);

// What the user wrote in libpurple's markup, as it goes to the client: the
// plain text without control characters but tabs and line feeds (an IRC
// client's automatic CTCP answer is no message to a contact). g_free'd;
// "" for NULL.
gchar *skype_outgoing_text(const char *markup);

// The name of a file as another program offers it, shown as its last path
// component ('/' or '\' separated) without control characters, so that it
// can never name a place elsewhere ("../../.bashrc" is ".bashrc"). "" when
// nothing is left that can name a file ("", "..", "dir/").
gchar *skype_file_name_shown(std::string_view name);

// The value of a reply that must begin with `echo` (the question's words,
// each followed by one space): the rest of the reply, or "" when the reply
// does not begin with exactly that echo.
std::string_view skype_reply_value(std::string_view reply, std::string_view echo);
