// "APPLICATION libpurple_typing" notifications.
//
//   DATAGRAM <sender>:<stream> <state word>   a typing notice from the sender
//   STREAMS <contact>:<stream> ...            the open stream to each contact,
//                                             kept in the account setting
//                                             "stream-<contact>" for replies
#include "conversations/typing_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/notification.h"

#include <account.h>
#include <server.h>

#include <cstring>

namespace {

constexpr int kTypingTimeoutSeconds = 10;

bool is_stream_number(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (!g_ascii_isdigit(*p)) return false;
  return true;
}

void handle_datagram(const SkypeNotification &n, const char *value) {
  GStrvPtr parts(g_strsplit_set(value, ": ", 3));
  const guint count = g_strv_length(parts.get());
  if (count < 3) return;
  const char *sender = parts.get()[0];
  PurpleTypingState state = PURPLE_NOT_TYPING;
  if (!skype_is_skype_name(sender)) {
    skype_debug_info("skype", "Dropping a typing notice: its sender is not a Skype name\n");
    return;
  }
  if (!skype_typing_state_from_word(parts.get()[2], state)) return;
  serv_got_typing(n.gc, sender, kTypingTimeoutSeconds, state);
}

void handle_streams(const SkypeNotification &n, const char *value) {
  GStrvPtr parts(g_strsplit_set(value, ": ", -1));
  for (gchar **pair = parts.get(); pair[0] != nullptr && pair[1] != nullptr; pair += 2) {
    const char *contact = pair[0];
    const char *stream = pair[1];
    if (*contact == '\0' || *stream == '\0') return;
    if (!skype_is_skype_name(contact) || !is_stream_number(stream)) continue;
    GCharPtr setting(g_strconcat("stream-", contact, nullptr));
    purple_account_set_string(n.this_account, setting.get(), stream);
  }
}

}  // namespace

bool skype_typing_state_from_word(const char *word, PurpleTypingState &state) {
  static const struct {
    const char *word;
    PurpleTypingState state;
  } kStates[] = {
      {"PURPLE_TYPING", PURPLE_TYPING},
      {"PURPLE_TYPED", PURPLE_TYPED},
      {"PURPLE_NOT_TYPING", PURPLE_NOT_TYPING},
  };
  if (word == nullptr) return false;
  for (const auto &entry : kStates) {
    if (std::strcmp(word, entry.word) != 0) continue;
    state = entry.state;
    return true;
  }
  return false;
}

void skype_handle_application_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.this_account == nullptr) return;
  const char *property = n.parts[2];
  const char *value = n.parts[3];
  if (std::strcmp(property, "DATAGRAM") == 0) {
    if (n.gc != nullptr) handle_datagram(n, value);
  } else if (std::strcmp(property, "STREAMS") == 0) {
    handle_streams(n, value);
  }
}
