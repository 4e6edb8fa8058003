// SPDX-License-Identifier: GPL-2.0-or-later
// Small text helpers shared by the whole plugin.
#include "channel/skype_helpers.h"

#include "channel/glib_ptr.h"

#include <util.h>

#include <cstring>

namespace {

// What a byte of plain text becomes in libpurple markup. A null result means
// the byte stands for itself; an empty one means it is dropped.
const char *html_replacement(char c) {
  switch (c) {
    case '\n': return "<BR>";
    case '\r': return "";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}



}  // namespace

gchar *skype_strdup_view(std::string_view text) {
  // g_strndup gives NULL for the null data of an empty view.
  return text.empty() ? g_strdup("") : g_strndup(text.data(), text.size());
}

namespace {

// The text made valid UTF-8 without the control characters that `keep`
// does not keep.
template <typename Keep>
gchar *without_controls(std::string_view text, Keep keep) {
  if (text.empty()) return g_strdup("");
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  GString *kept = g_string_sized_new(text.size());
  for (const gchar *p = valid.get(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c) && !keep(c)) continue;
    g_string_append_unichar(kept, c);
  }
  return g_string_free(kept, FALSE);
}

}  // namespace

gchar *skype_strip_controls(std::string_view text, bool keep_line_feeds) {
  return without_controls(text, [keep_line_feeds](gunichar c) { return keep_line_feeds && c == '\n'; });
}

gchar *skype_strip_message_controls(std::string_view text) {
  return without_controls(text, [](gunichar c) { return c == '\n' || c == '\t'; });
}

gchar *skype_outgoing_text(const char *markup) {
  GCharPtr plain(purple_markup_strip_html(markup != nullptr ? markup : ""));
  return skype_strip_message_controls(plain.get());
}

gchar *skype_file_name_shown(std::string_view name) {
  GCharPtr clean(skype_strip_controls(name));
  std::string_view last(clean.get());
  const std::size_t separator = last.find_last_of("/\\");
  if (separator != std::string_view::npos) last.remove_prefix(separator + 1);
  if (last == "." || last == "..") return g_strdup("");
  return skype_strdup_view(last);
}

std::string_view skype_reply_value(std::string_view reply, std::string_view echo) {
  if (reply.size() < echo.size() || reply.substr(0, echo.size()) != echo) return {};
  return reply.substr(echo.size());
}

gchar *skype_strdup_withhtml(const gchar *src) {
  if (src == nullptr) {
    // Named explicitly: in C++ G_STRFUNC would give the full signature.
    g_return_if_fail_warning(G_LOG_DOMAIN, "skype_strdup_withhtml", "src != NULL");
    return nullptr;
  }
  std::size_t size = 0;
  for (const gchar *p = src; *p != '\0'; ++p) {
    const char *replacement = html_replacement(*p);
    size += replacement != nullptr ? std::strlen(replacement) : 1;
  }
  auto *dest = static_cast<gchar *>(g_malloc(size + 1));
  gchar *out = dest;
  for (const gchar *p = src; *p != '\0'; ++p) {
    const char *replacement = html_replacement(*p);
    if (replacement == nullptr) {
      *out++ = *p;
    } else {
      const std::size_t len = std::strlen(replacement);
      std::memcpy(out, replacement, len);
      out += len;
    }
  }
  *out = '\0';
  return dest;
}

gchar *skype_format_timestamp(time_t timestamp) {
  struct tm local {};
  if (localtime_r(&timestamp, &local) == nullptr) return g_strdup("");
  return g_strdup(purple_date_format_long(&local));
}
