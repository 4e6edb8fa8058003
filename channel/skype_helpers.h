// Small query and text helpers shared by the whole plugin.
#pragma once

#include <glib.h>

#include <cstddef>
#include <ctime>
#include <string_view>

// One property of a Skype user ("GET USER <name> <property>"); g_free'd, ""
// when there is none.
gchar *skype_get_user_info(const gchar *username, const gchar *property);

// Plain text made safe for libpurple's markup; g_free'd. NULL for NULL.
gchar *skype_strdup_withhtml(const gchar *src);

// The local date and time in libpurple's long format; g_free'd.
gchar *timestamp_to_datetime(time_t timestamp);

// A g_free'd copy of the text; "" (never NULL) for an empty one.
gchar *skype_strdup_view(std::string_view text);

// The value of a reply that echoes a prefix of `prefix_len` characters: the
// rest of the reply, or "" when the reply is not longer than the prefix. The
// echo itself is not compared.
std::string_view skype_reply_value(std::string_view reply, std::size_t prefix_len);
