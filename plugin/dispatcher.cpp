// SPDX-License-Identifier: GPL-2.0-or-later
// The notification dispatcher and the connection-level handlers.
#include "plugin/dispatcher.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/skype_messaging.h"
#include "channel/session.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "account/login.h"
#include "calls/call_events.h"
#include "channel/notification.h"
#include "contacts/contact_events.h"
#include "contacts/groups.h"
#include "conversations/message_events.h"
#include "conversations/typing.h"
#include "transfers/transfer_events.h"

#include <cstring>

namespace {

// Longest object word that can name a row of the table; longer ones match none.
constexpr std::size_t kMaxObjectWordLen = 254;

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first run of non-white-space characters, or "" when there is none or it
// is too long to be an object word.
std::string_view object_word(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_white_space(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !is_white_space(text[end])) ++end;
  if (end - begin > kMaxObjectWordLen) return {};
  return text.substr(begin, end - begin);
}

// Word `index` of the notification, or NULL when it has fewer words.
const char *word(const SkypeNotification &n, int index) {
  return index < n.part_count ? n.parts[index] : nullptr;
}

bool identifier_is(const SkypeNotification &n, const char *expected) {
  return g_strcmp0(word(n, 1), expected) == 0;
}

bool always(const SkypeNotification &) { return true; }
// Notifications about the user's own Skype name are not contact events.
bool about_someone_else(const SkypeNotification &n) {
  return g_strcmp0(word(n, 1), n.my_username) != 0;
}
bool about_typing_channel(const SkypeNotification &n) {
  return identifier_is(n, "libpurple_typing");
}

struct DispatchRow {
  const char *object_word;
  bool (*applies)(const SkypeNotification &);
  void (*handle)(const SkypeNotification &);  // NULL: ignored
};

// In order; the first row whose word and condition match handles the notification.
constexpr DispatchRow kDispatchTable[] = {
    {"USERSTATUS", always, nullptr},  // own status is driven from libpurple
    {"CONNSTATUS", always, skype_handle_connstatus},
    {"USER", about_someone_else, skype_handle_user_event},
    {"MESSAGE", always, skype_handle_message_event},
    {"CHATMESSAGE", always, skype_handle_chatmessage_event},
    {"CHAT", always, skype_handle_chat_event},
    {"FILETRANSFER", always, skype_handle_filetransfer_event},
    {"WINDOWSTATE", always, skype_handle_windowstate},
    {"GROUP", always, skype_handle_group_event},
    {"APPLICATION", about_typing_channel, skype_handle_application_event},
    {"CALL", always, skype_handle_call_event},
    // The answer to "SEARCH MISSEDCHATMESSAGES" when it reaches the dispatcher:
    // the plugin's own search reads it in its request's handler, a raw one's
    // answer is handed on here.
    {"CHATMESSAGES", always, skype_handle_chatmessages_event},
    // Skype logged in as someone (else) while the account is connected.
    {"CURRENTUSERHANDLE", always, skype_handle_currentuserhandle},
};

// Notifications of an object's property: "<object> <id> <property> <value>".
bool is_property_notification(std::string_view object) {
  for (const char *word : {"USER", "MESSAGE", "CHATMESSAGE", "CHAT", "FILETRANSFER", "GROUP",
                           "APPLICATION", "CALL"})
    if (object == word) return true;
  return false;
}

// A property emptied may come without the space before its value
// ("USER alice MOOD_TEXT"): it gets the empty value, as with the space.
void add_empty_value(GStrvPtr &parts) {
  gchar **padded = g_new0(gchar *, 5);
  for (int i = 0; i < 3; ++i) padded[i] = parts.get()[i];
  padded[3] = g_strdup("");
  g_free(parts.release());  // its words are padded's now
  parts.reset(padded);
}

void dispatch(const SkypeNotification &n) {
  bool known = false;
  for (const DispatchRow &row : kDispatchTable) {
    if (n.command != row.object_word) continue;
    known = true;
    if (!row.applies(n)) continue;
    if (row.handle != nullptr) row.handle(n);
    return;
  }
  if (known || n.command.empty()) return;
  // A short word (object_word); the debug window takes UTF-8 only.
  GCharPtr word(g_utf8_make_valid(n.command.data(), static_cast<gssize>(n.command.size())));
  skype_debug_info("skype", "No handler for notifications of %s; dropped\n", word.get());
}

// The account's connection among libpurple's live ones, NULL when it has
// none. Only compares the pointer: an account without a connection may
// already be freed.
PurpleConnection *live_connection_of(PurpleAccount *account) {
  for (GList *item = purple_connections_get_all(); item != nullptr; item = item->next) {
    auto *gc = static_cast<PurpleConnection *>(item->data);
    if (purple_connection_get_account(gc) == account) return gc;
  }
  return nullptr;
}

}  // namespace

gboolean skype_handle_received_message(gpointer message) {
  skype_assert_main_thread("skype_handle_received_message");
  GCharPtr text(static_cast<gchar *>(message));
  if (!text) return FALSE;
  PurpleAccount *account = skype_get_account();
  if (account == nullptr) return FALSE;
  // A notification can wait on the main loop past the logout. Then nothing
  // may touch the account, and no query can be answered: only the
  // connection state is looked at.
  PurpleConnection *gc = live_connection_of(account);
  const std::string_view command = object_word(text.get());
  if (gc == nullptr && command != "CONNSTATUS") return FALSE;

  GStrvPtr parts(g_strsplit(text.get(), " ", 4));
  if (g_strv_length(parts.get()) == 3 && is_property_notification(command)) add_empty_value(parts);
  SkypeNotification n{};
  n.command = command;
  n.parts = parts.get();
  n.part_count = static_cast<int>(g_strv_length(parts.get()));
  n.this_account = account;
  n.gc = gc;
  n.session = skype_session_of(gc);
  // With the account, so that a name learned here also renames the account.
  n.my_username = gc != nullptr ? skype_get_account_username(account) : nullptr;
  // Handlers put the identifier back into their queries: one with control
  // characters (no Skype name, chat name or number has any) could change
  // what those say.
  if (n.part_count > 1 && n.parts[1][0] != '\0' && !skype_is_valid_name(n.parts[1])) return FALSE;
  dispatch(n);
  return FALSE;
}

