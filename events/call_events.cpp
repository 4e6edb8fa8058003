// "CALL" notifications: a ringing incoming call asks the user, and the
// question goes away once the call no longer rings.
#include "events/call_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "events/skype_events.h"

#include <blist.h>
#include <request.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxCallTypeLen = 8;

// One open question about a ringing call. The request carries only its
// token: a question that is closed without an answer calls no callback, so
// its data stays here, where the close frees it.
struct CallQuestion {
  gchar *call_id;
  void *ui_handle;  // NULL while the UI is being asked
};

void free_question(gpointer question) {
  auto *q = static_cast<CallQuestion *>(question);
  g_free(q->call_id);
  g_free(q);
}

// Token -> CallQuestion. Never freed: nothing with a destructor at
// namespace scope.
GHashTable *open_questions() {
  static GHashTable *questions =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, free_question);
  return questions;
}

guint last_token = 0;

gpointer token_of_call(const char *call_id) {
  GHashTableIter iter;
  gpointer token = nullptr;
  gpointer question = nullptr;
  g_hash_table_iter_init(&iter, open_questions());
  while (g_hash_table_iter_next(&iter, &token, &question))
    if (std::strcmp(static_cast<CallQuestion *>(question)->call_id, call_id) == 0) return token;
  return nullptr;
}

// The call id of a question still open, which the answer closes; none for a
// question closed already (the call stopped ringing, or the account went).
GCharPtr take_call(gpointer token) {
  gpointer question = nullptr;
  if (!g_hash_table_lookup_extended(open_questions(), token, nullptr, &question)) return {};
  GCharPtr call_id(g_strdup(static_cast<CallQuestion *>(question)->call_id));
  g_hash_table_remove(open_questions(), token);
  return call_id;
}

void close_question(gpointer token) {
  auto *question = static_cast<CallQuestion *>(g_hash_table_lookup(open_questions(), token));
  if (question == nullptr) return;
  void *ui_handle = question->ui_handle;
  g_hash_table_remove(open_questions(), token);
  if (ui_handle != nullptr) purple_request_close(PURPLE_REQUEST_ACTION, ui_handle);
}

const char *word(const SkypeNotification &n, int index) {
  return index < n.part_count ? n.parts[index] : nullptr;
}

// The caller as the buddy list names them: the alias of a buddy, otherwise
// the Skype name.
std::string caller_name(PurpleAccount *account, const std::string &partner) {
  PurpleBuddy *buddy = partner.empty() ? nullptr : purple_find_buddy(account, partner.c_str());
  const char *alias = buddy != nullptr ? purple_buddy_get_alias(buddy) : nullptr;
  return alias != nullptr && *alias != '\0' ? alias : partner;
}

void ask_about_call(PurpleConnection *gc, const char *call_id, const std::string &partner) {
  PurpleAccount *account = purple_connection_get_account(gc);
  const gpointer token = GUINT_TO_POINTER(++last_token);
  auto *question = g_new0(CallQuestion, 1);
  question->call_id = g_strdup(call_id);
  g_hash_table_insert(open_questions(), token, question);

  GCharPtr text(
      g_strdup_printf(_("%s is calling you."), caller_name(account, partner).c_str()));
  void *ui_handle = purple_request_action(
      gc, _("Incoming Call"), text.get(), _("Do you want to accept their call?"), 0,
      account, partner.c_str(), nullptr, token, 2, _("_Accept"),
      G_CALLBACK(skype_call_accept_cb), _("_Reject"), G_CALLBACK(skype_call_reject_cb));
  // A UI may have answered at once; one that shows nothing cannot answer.
  question = static_cast<CallQuestion *>(g_hash_table_lookup(open_questions(), token));
  if (question == nullptr) return;
  if (ui_handle != nullptr)
    question->ui_handle = ui_handle;
  else
    g_hash_table_remove(open_questions(), token);
}

void on_ringing(const SkypeNotification &n, const char *call_id) {
  if (token_of_call(call_id) != nullptr) return;  // asked already
  const std::string prefix = std::string("GET CALL ") + call_id + " ";
  const std::string echo = std::string("CALL ") + call_id + " PARTNER_HANDLE ";
  // The question opens when Skype has told who calls, and how.
  skype_request_wave(n.gc, {{prefix + "TYPE", false}, {prefix + "PARTNER_HANDLE", false}},
                     [gc = n.gc, id = std::string(call_id), echo](const std::vector<SkypeReply> &replies) {
                       if (skype_call_type(replies[0].value_or_empty().c_str()) != "INCOMING") return;
                       if (token_of_call(id.c_str()) != nullptr) return;  // asked meanwhile
                       const std::string caller(skype_reply_value(replies[1].value_or_empty(), echo));
                       if (!skype_is_skype_name(caller.c_str())) {
                         skype_debug_info("skype", "Dropping call %s: its caller is not a Skype name\n",
                                          id.c_str());
                         return;
                       }
                       ask_about_call(gc, id.c_str(), caller);
                     });
}

}  // namespace

std::string skype_call_type(const char *reply) {
  if (reply == nullptr) return {};
  char type[kMaxCallTypeLen + 1] = "";
  if (std::sscanf(reply, "CALL %*s TYPE %8[^_]", type) != 1) return {};
  return type;
}

void skype_handle_call_event(const SkypeNotification &n) {
  const char *call_id = word(n, 1);
  const char *status = word(n, 3);
  if (call_id == nullptr || g_strcmp0(word(n, 2), "STATUS") != 0 || status == nullptr) return;
  if (std::strcmp(status, "RINGING") == 0) {
    on_ringing(n, call_id);
    return;
  }
  // Missed, answered or refused elsewhere, finished, failed: nothing left to answer.
  if (gpointer token = token_of_call(call_id)) {
    skype_debug_info("skype", "Call %s stopped ringing: %s\n", call_id, status);
    close_question(token);
  }
}

void skype_close_call_questions() {
  std::vector<gpointer> tokens;
  GHashTableIter iter;
  gpointer token = nullptr;
  g_hash_table_iter_init(&iter, open_questions());
  while (g_hash_table_iter_next(&iter, &token, nullptr)) tokens.push_back(token);
  for (gpointer open : tokens) close_question(open);
}

void skype_call_accept_cb(gpointer token, int /*action*/) {
  GCharPtr id = take_call(token);
  if (id) skype_send_message_nowait("ALTER CALL %s ANSWER", id.get());
}

void skype_call_reject_cb(gpointer token, int /*action*/) {
  GCharPtr id = take_call(token);
  if (id) skype_send_message_nowait("ALTER CALL %s HANGUP", id.get());
}
