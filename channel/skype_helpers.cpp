// Small query and text helpers shared by the whole plugin.
#include "channel/skype_helpers.h"

#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"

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

std::string_view skype_reply_value(std::string_view reply, std::size_t prefix_len) {
  if (reply.size() <= prefix_len) return {};
  return reply.substr(prefix_len);
}

gchar *skype_get_user_info(const gchar *username, const gchar *property) {
  if (username == nullptr || property == nullptr) return g_strdup("");
  GCharPtr reply(skype_send_message("GET USER %s %s", username, property));
  // The reply echoes "USER <name> <property> " before the value.
  const std::size_t echo_len = std::strlen(username) + std::strlen(property) + 7;
  return skype_strdup_view(skype_reply_value(text_or_empty(reply), echo_len));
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

gchar *timestamp_to_datetime(time_t timestamp) {
  struct tm local {};
  if (localtime_r(&timestamp, &local) == nullptr) return g_strdup("");
  return g_strdup(purple_date_format_long(&local));
}
