// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/contacts_parsing.h"

#include "channel/skype_helpers.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// A reply split at single spaces into at most four fields, the last one
// holding the whole rest (as g_strsplit(text, " ", 4) does).
struct ReplyFields {
  // Views into the split text, valid only as long as that text lives.
  std::array<std::string_view, 4> field;
  std::size_t count = 0;
};

ReplyFields split_fields(std::string_view text) {
  ReplyFields fields;
  if (text.empty()) return fields;
  // Stops one field short of the array's size, leaving the last place for the rest: "GROUP 12
  // USERS a, b" gives "GROUP", "12", "USERS" and "a, b".
  while (fields.count < fields.field.size() - 1) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) break;
    fields.field[fields.count++] = text.substr(0, space);
    text.remove_prefix(space + 1);
  }
  fields.field[fields.count++] = text;
  return fields;
}

}  // namespace

GStrvPtr skype_split_list(std::string_view text) {
  constexpr std::string_view separator = ", ";
  GPtrArray *entries = g_ptr_array_new();
  for (;;) {
    const std::size_t end = text.find(separator);
    // On the last entry `end` is npos, and substr then takes all that is left. Trimming handles
    // extra spaces: "a,  b" splits into "a" and " b", stored as "b".
    const std::string_view entry = trim(text.substr(0, end));
    g_ptr_array_add(entries, g_strndup(entry.data(), entry.size()));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + separator.size());
  }
  g_ptr_array_add(entries, nullptr);
  // FALSE frees only the array's header; the NULL-terminated vector and its strings pass to the
  // returned holder, which frees them with g_strfreev.
  return GStrvPtr(reinterpret_cast<gchar **>(g_ptr_array_free(entries, FALSE)));
}

GStrvPtr skype_split_reply_list(const char *reply) {
  const char *space = reply ? std::strchr(reply, ' ') : nullptr;
  if (!space) return nullptr;
  return skype_split_list(space + 1);
}

bool skype_list_contains(gchar **list, const char *name) {
  // An empty name must not match, because split lists keep their empty entries.
  if (!list || !name || !*name) return false;
  for (gchar **entry = list; *entry; ++entry) {
    if (std::strcmp(*entry, name) == 0) return true;
  }
  return false;
}

int skype_parse_group_number(std::string_view text) {
  // from_chars accepts a minus sign, so the first character is checked beforehand.
  if (text.empty() || !g_ascii_isdigit(text.front())) return 0;
  int number = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  // Trailing text such as "12a" leaves `stop` before the end, and 2147483648 sets the range error
  // where int has 32 bits.
  if (error != std::errc() || stop != end || number < 0) return 0;
  return number;
}

SkypeGroupReply skype_parse_group_reply(std::string_view reply) {
  const ReplyFields fields = split_fields(reply);
  SkypeGroupReply parsed;
  if (fields.count >= 2) parsed.number = skype_parse_group_number(fields.field[1]);
  // A trailing space is enough for a fourth field: "GROUP 12 USERS " has an empty value, while
  // "GROUP 12 USERS" has none.
  if (fields.count == 4) {
    parsed.has_value = true;
    parsed.value = fields.field[3];
  }
  return parsed;
}

int skype_parse_created_group(std::string_view reply) {
  constexpr std::string_view prefix = "GROUP ";
  if (reply.substr(0, prefix.size()) != prefix) return 0;
  reply.remove_prefix(prefix.size());
  std::size_t digits = 0;
  while (digits < reply.size() && g_ascii_isdigit(reply[digits])) ++digits;
  return skype_parse_group_number(reply.substr(0, digits));
}

const char *skype_userstatus_for_primitive(PurpleStatusPrimitive primitive) {
  switch (primitive) {
    case PURPLE_STATUS_OFFLINE: return "OFFLINE";
    case PURPLE_STATUS_AVAILABLE: return "ONLINE";
    case PURPLE_STATUS_UNAVAILABLE: return "DND";
    case PURPLE_STATUS_INVISIBLE: return "INVISIBLE";
    case PURPLE_STATUS_AWAY: return "AWAY";
    case PURPLE_STATUS_EXTENDED_AWAY: return "NA";
    default: return "UNKNOWN";  // unset, mobile, tune: Skype has no word for them
  }
}

const char *skype_userstatus_for_idle(int seconds, PurpleStatusPrimitive chosen) {
  constexpr int kAwayAfter = 300;
  constexpr int kNotAvailableAfter = 1200;
  // Idle makes only an available user away: Invisible, Do Not Disturb and
  // the away statuses are the user's choice and stay as they are.
  if (chosen != PURPLE_STATUS_AVAILABLE) return nullptr;
  // Back from idle, this gives "ONLINE"; from 1 to 299 seconds nothing is due, from 300 "AWAY",
  // from 1200 "NA".
  if (seconds <= 0) return skype_userstatus_for_primitive(chosen);
  if (seconds < kAwayAfter) return nullptr;
  if (seconds < kNotAvailableAfter) return "AWAY";
  return "NA";
}

SkypeContactStatus skype_contact_status(std::string_view word, bool skypeout_online) {
  struct Row {
    std::string_view word;
    PurpleStatusPrimitive primitive;
  };
  // Statuses of reachable contacts; their mood text is asked for.
  constexpr Row kReachable[] = {
      {"ONLINE", PURPLE_STATUS_AVAILABLE},    {"SKYPEME", PURPLE_STATUS_AVAILABLE},
      {"AWAY", PURPLE_STATUS_AWAY},           {"NA", PURPLE_STATUS_EXTENDED_AWAY},
      {"DND", PURPLE_STATUS_UNAVAILABLE},
  };
  // A word matched nowhere below returns these defaults: unset, with every flag false.
  SkypeContactStatus status;
  for (const Row &row : kReachable) {
    if (word == row.word) {
      status.primitive = row.primitive;
      status.ask_mood = true;
      return status;
    }
  }
  if (word == "OFFLINE") {
    status.primitive = PURPLE_STATUS_OFFLINE;
    status.offline_notes = true;
  } else if (word == "SKYPEOUT") {
    status.primitive = skypeout_online ? PURPLE_STATUS_AVAILABLE : PURPLE_STATUS_OFFLINE;
    status.skypeout = true;
  }
  return status;
}

gchar *skype_mood_status_text(const char *mood) {
  if (mood == nullptr) return nullptr;
  GCharPtr one_line(g_strdup(mood));
  // Done before the control characters are stripped, so that "a\nb" keeps its words apart as "a
  // b".
  for (gchar *p = one_line.get(); *p != '\0'; ++p) {
    if (*p == '\n') *p = ' ';
  }
  GCharPtr shown(skype_strip_controls(one_line.get()));
  return skype_strdup_withhtml(shown.get());
}

bool skype_is_valid_name(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char *p = name; *p != '\0'; ++p) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the test below
    // without this cast.
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

bool skype_is_skype_name(const char *name) {
  if (name == nullptr) return false;
  const std::string_view text(name);
  // A lone "+" falls through to the letter test and is refused there.
  if (text.size() > 1 && text[0] == '+')
    return text.find_first_not_of("0123456789", 1) == std::string_view::npos;
  if (text.empty() || !g_ascii_isalpha(text[0])) return false;
  for (const char c : text)
    if (!g_ascii_isalnum(c) && std::string_view(".,-_:").find(c) == std::string_view::npos)
      return false;
  return true;
}
