// SPDX-License-Identifier: GPL-2.0-or-later
// "CALL" notifications: a ringing incoming call asks the user, and the
// question goes away once the call no longer rings.
#include "calls/call_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "channel/notification.h"

#include <blist.h>
#include <request.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kMaxCallTypeLen = 8;

}  // namespace

// The open questions about ringing calls, a part of the account's session:
// token -> the call it asks about, and the UI's handle (NULL while the UI is
// being asked). The request carries only its token, so an answer to a
// question closed meanwhile finds nothing. The session's end closes the
// questions still open: their calls can no longer be answered from here.
struct SkypeCallQuestions {
  struct Question {
    std::string call_id;
    std::string caller;  // as the question names them
    void *ui_handle = nullptr;
  };
  std::unordered_map<guint, Question> open;

  ~SkypeCallQuestions() {
    // A UI's close may answer the question: it finds the table empty then.
    const auto closing = std::move(open);
    open.clear();
    for (const auto &entry : closing)
      if (entry.second.ui_handle != nullptr)
        purple_request_close(PURPLE_REQUEST_ACTION, entry.second.ui_handle);
  }
};

namespace {
// Tokens are never reused within the process, whichever session asks.
guint last_token = 0;

SkypeCallQuestions *questions_of(PurpleConnection *gc) {
  return skype_session_find(&SkypeSession::call_questions, skype_session_of(gc));
}

// The question about this call, 0 when none is open.
guint token_of_call(PurpleConnection *gc, const char *call_id) {
  if (SkypeCallQuestions *questions = questions_of(gc))
    for (const auto &entry : questions->open)
      if (entry.second.call_id == call_id) return entry.first;
  return 0;
}

// A question still open, which the answer closes, and the connection it
// was asked on.
struct TakenCall {
  PurpleConnection *gc = nullptr;
  std::string call_id, caller;
};

// The question's call; none (no connection) for a question closed already
// (the call stopped ringing, or the account went).
TakenCall take_call(gpointer token) {
  for (SkypeSession *session : skype_sessions()) {
    auto *questions = skype_session_find(&SkypeSession::call_questions, session);
    if (questions == nullptr) continue;
    const auto found = questions->open.find(GPOINTER_TO_UINT(token));
    if (found == questions->open.end()) continue;
    TakenCall call{session->connection, found->second.call_id, found->second.caller};
    questions->open.erase(found);
    return call;
  }
  return {};
}

void close_question(SkypeCallQuestions &questions, guint token) {
  const auto found = questions.open.find(token);
  if (found == questions.open.end()) return;
  void *ui_handle = found->second.ui_handle;
  questions.open.erase(found);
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
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  PurpleAccount *account = purple_connection_get_account(gc);
  if (++last_token == 0) ++last_token;  // 0 is no token at all
  const guint token = last_token;
  SkypeCallQuestions::Question &asked = session->call_questions.make().open[token];
  asked.call_id = call_id;
  asked.caller = caller_name(account, partner);

  GCharPtr text(g_strdup_printf(_("%s is calling you."), asked.caller.c_str()));
  void *ui_handle = purple_request_action(
      gc, _("Incoming Call"), text.get(), _("Do you want to accept their call?"), 0,
      account, partner.c_str(), nullptr, GUINT_TO_POINTER(token), 2, _("_Accept"),
      G_CALLBACK(skype_call_accept_cb), _("_Reject"), G_CALLBACK(skype_call_reject_cb));
  // A UI may have answered at once; one that shows nothing cannot answer.
  SkypeCallQuestions *questions = questions_of(gc);
  if (questions == nullptr) return;
  const auto question = questions->open.find(token);
  if (question == questions->open.end()) return;
  if (ui_handle != nullptr)
    question->second.ui_handle = ui_handle;
  else
    questions->open.erase(question);
}

void on_ringing(const SkypeNotification &n, const char *call_id) {
  if (token_of_call(n.gc, call_id) != 0) return;  // asked already
  const std::string prefix = std::string("GET CALL ") + call_id + " ";
  const std::string echo = std::string("CALL ") + call_id + " PARTNER_HANDLE ";
  // The question opens when Skype has told who calls, and how.
  skype_request_wave(n.gc, {{prefix + "TYPE", false}, {prefix + "PARTNER_HANDLE", false}},
                     [gc = n.gc, id = std::string(call_id), echo](const std::vector<SkypeReply> &replies) {
                       if (skype_call_type(replies[0].value_or_empty().c_str()) != "INCOMING") return;
                       if (token_of_call(gc, id.c_str()) != 0) return;  // asked meanwhile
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
  if (const guint token = token_of_call(n.gc, call_id)) {
    skype_debug_info("skype", "Call %s stopped ringing: %s\n", call_id, status);
    close_question(*questions_of(n.gc), token);
  }
}

namespace {

// The user's answer to a ringing call; Skype's refusal is an error notice
// with `primary_format`, which names the caller.
void answer_call(gpointer token, const char *action, const char *primary_format) {
  const TakenCall call = take_call(token);
  if (call.gc == nullptr) return;
  skype_request_or_notify(call.gc, "ALTER CALL " + call.call_id + " " + action, _("Incoming Call"),
                          skype_notice_naming(primary_format, call.caller.c_str()));
}

}  // namespace

void skype_call_accept_cb(gpointer token, int /*action*/) {
  answer_call(token, "ANSWER", _("Could not accept the call from %s"));
}

void skype_call_reject_cb(gpointer token, int /*action*/) {
  answer_call(token, "HANGUP", _("Could not reject the call from %s"));
}

namespace {

PurpleBuddy *buddy_of(PurpleBlistNode *node) {
  return node != nullptr && PURPLE_BLIST_NODE_IS_BUDDY(node) ? PURPLE_BUDDY(node) : nullptr;
}

// "CALL <target>". Skype's refusal, or no answer in time, is an error notice
// with the reason; a client that went away ends the connection anyway.
void place_call(PurpleConnection *gc, const char *target) {
  GCharPtr primary(g_strdup_printf(_("Could not call %s"), target));
  skype_request_or_notify(gc, std::string("CALL ") + target, _("Call..."), primary.get());
}

}  // namespace

void skype_call_number_request(PurplePluginAction *action) {
  // Tied to the connection, so the prompt closes when the account goes
  // offline: the connection it names is live when the answer comes.
  if (action == nullptr || action->context == nullptr) return;
  void *handle = action != nullptr && action->context != nullptr ? action->context
                                                                   : static_cast<void *>(action);
  purple_request_input(handle, _("Call..."),
                       _("Enter the phone number or Skype buddy name to call"), nullptr, nullptr,
                       FALSE, FALSE, nullptr, _("Call..."), G_CALLBACK(skype_call_number),
                       _("_Cancel"), nullptr, nullptr, nullptr, nullptr, action->context);
}

void skype_call_number(gpointer connection, const char *number) {
  if (number == nullptr || *number == '\0') return;
  place_call(static_cast<PurpleConnection *>(connection), number);
}

void skype_call_user_from_blist(PurpleBlistNode *node, gpointer /*data*/) {
  PurpleBuddy *buddy = buddy_of(node);
  if (buddy == nullptr || !skype_is_valid_name(purple_buddy_get_name(buddy))) return;
  place_call(purple_account_get_connection(purple_buddy_get_account(buddy)),
             purple_buddy_get_name(buddy));
}
