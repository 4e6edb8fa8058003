// SPDX-License-Identifier: GPL-2.0-or-later
// "CALL" notifications: a ringing incoming call asks the user, and the
// question goes away once the call no longer rings. The calls under way are
// followed to their end: the conversation with the other party says when a
// call was missed, and when an answered one started and ended.
#include "calls/call_events.h"

#include "channel/contacts_parsing.h"
#include "channel/conversation_lines.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "channel/notification.h"

#include <blist.h>
#include <notify.h>
#include <request.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kMaxCallTypeLen = 8;
// Calls under way at once, at most: more are not followed.
constexpr std::size_t kMaxCalls = 64;

}  // namespace

// The open questions about ringing calls, a part of the account's session:
// token -> the call it asks about, and the UI's handle (NULL while the UI is
// being asked). The request carries only its token, so an answer to a
// question closed meanwhile finds nothing. The session's end closes the
// questions still open: their calls can no longer be answered from here.
// With them, the calls Skype reported that have not ended.
struct SkypeCallQuestions {
  struct Question {
    std::string call_id;
    std::string caller;  // as the question names them
    void *ui_handle = nullptr;
    // bitlbee takes a closed question for none at all ("Did I ask you
    // something?"): there a question whose call ended stays until it is
    // answered (which says that the call is over) or another call asks (a
    // "yes" may take the oldest question first).
    bool call_over = false;
  };
  std::unordered_map<guint, Question> open;

  // A call from its first report to its end, by call id.
  struct Call {
    std::string partner;  // "" while Skype is asked, or when it names nobody
    bool incoming = false;
    bool described = false;    // Skype has said who and how
    time_t answered_at = 0;    // when it was first reported in progress
    std::string ended;         // its final status, when it ended before it was described
  };
  std::unordered_map<std::string, Call> calls;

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

// The question still open that the answer closes, and its connection; none
// for a question closed already (the call stopped ringing, or the account
// went).
struct TakenQuestion {
  PurpleConnection *gc = nullptr;
  SkypeCallQuestions::Question question;
};
bool take_question(gpointer token, TakenQuestion &taken) {
  for (SkypeSession *session : skype_sessions()) {
    auto *questions = skype_session_find(&SkypeSession::call_questions, session);
    if (questions == nullptr) continue;
    const auto found = questions->open.find(GPOINTER_TO_UINT(token));
    if (found == questions->open.end()) continue;
    taken.gc = session->connection;
    taken.question = std::move(found->second);
    questions->open.erase(found);
    return true;
  }
  return false;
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

// The other party as the buddy list names them: the alias of a buddy,
// otherwise the Skype name; a call that names nobody is from an unknown caller.
std::string caller_name(PurpleAccount *account, const std::string &partner) {
  if (partner.empty()) return _("Unknown caller");
  PurpleBuddy *buddy = purple_find_buddy(account, partner.c_str());
  const char *alias = buddy != nullptr ? purple_buddy_get_alias(buddy) : nullptr;
  return alias != nullptr && *alias != '\0' ? alias : partner;
}

// A question in bitlbee whose call is over goes when another call asks.
void close_questions_of_calls_over(SkypeCallQuestions &questions) {
  std::vector<guint> over;
  for (const auto &entry : questions.open)
    if (entry.second.call_over) over.push_back(entry.first);
  for (const guint token : over) close_question(questions, token);
}

void ask_about_call(PurpleConnection *gc, const char *call_id, const std::string &partner) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  PurpleAccount *account = purple_connection_get_account(gc);
  close_questions_of_calls_over(session->call_questions.make());
  if (++last_token == 0) ++last_token;  // 0 is no token at all
  const guint token = last_token;
  const std::string caller = caller_name(account, partner);
  SkypeCallQuestions::Question &asked = session->call_questions.make().open[token];
  asked.call_id = call_id;
  asked.caller = caller;

  GCharPtr text(g_strdup_printf(_("%s is calling you."), caller.c_str()));
  void *ui_handle = purple_request_action(
      gc, _("Incoming Call"), text.get(), _("Do you want to accept their call?"), 0,
      account, partner.empty() ? nullptr : partner.c_str(), nullptr, GUINT_TO_POINTER(token), 2,
      _("_Accept"), G_CALLBACK(skype_call_accept_cb), _("_Reject"), G_CALLBACK(skype_call_reject_cb));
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

// Statuses after which a call is over.
bool has_ended(const char *status) {
  static const char *const kEnded[] = {"UNPLACED", "FAILED", "FINISHED", "MISSED", "REFUSED",
                                       "BUSY", "CANCELLED", "TRANSFERRED", "VM_SENT",
                                       "VM_CANCELLED", "VM_FAILED"};
  for (const char *ended : kEnded)
    if (std::strcmp(status, ended) == 0) return true;
  return false;
}

SkypeCallQuestions::Call *call_of(PurpleConnection *gc, const std::string &call_id) {
  SkypeCallQuestions *questions = questions_of(gc);
  if (questions == nullptr) return nullptr;
  const auto found = questions->calls.find(call_id);
  return found != questions->calls.end() ? &found->second : nullptr;
}

// A line in the conversation with the other party; a call from nobody known
// is told in a notice.
void tell_about_call(PurpleConnection *gc, const std::string &partner, const std::string &text) {
  if (partner.empty()) {
    purple_notify_info(gc, _("Incoming Call"), text.c_str(), nullptr);
    return;
  }
  skype_write_line(skype_dialog_with(purple_connection_get_account(gc), partner.c_str()),
                   SkypeLine::Notice, text.c_str());
}

void tell_call_started(PurpleConnection *gc, const SkypeCallQuestions::Call &call) {
  GCharPtr line(g_strdup_printf(_("Call with %s started"),
                                caller_name(purple_connection_get_account(gc), call.partner).c_str()));
  tell_about_call(gc, call.partner, line.get());
}

// "1:15", "1:02:03".
std::string duration_text(long seconds) {
  GCharPtr text(seconds >= 3600
                    ? g_strdup_printf("%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60)
                    : g_strdup_printf("%ld:%02ld", seconds / 60, seconds % 60));
  return text.get();
}

// "... ended (duration 1:15)": Skype's count of the seconds when it gives
// one, else the time since the call was seen in progress.
void tell_call_ended(PurpleConnection *gc, const std::string &call_id,
                     const SkypeCallQuestions::Call &call) {
  skype_query_property(gc, "CALL", call_id.c_str(), "DURATION",
                       [gc, call](const SkypeReply &reply) {
                         long seconds = reply.ok() ? std::strtol(reply.value.c_str(), nullptr, 10) : 0;
                         if (seconds <= 0) seconds = static_cast<long>(std::time(nullptr) - call.answered_at);
                         if (seconds < 0) seconds = 0;
                         GCharPtr line(g_strdup_printf(
                             _("Call with %s ended (duration %s)"),
                             caller_name(purple_connection_get_account(gc), call.partner).c_str(),
                             duration_text(seconds).c_str()));
                         tell_about_call(gc, call.partner, line.get());
                       });
}

// The call has ended: a missed one, or the end of an answered one, is told.
void call_ended(PurpleConnection *gc, const std::string &call_id, const char *status) {
  SkypeCallQuestions *questions = questions_of(gc);
  if (questions == nullptr) return;
  const auto found = questions->calls.find(call_id);
  if (found == questions->calls.end()) return;
  if (!found->second.described) {  // told once Skype has said who it was
    found->second.ended = status;
    return;
  }
  const SkypeCallQuestions::Call call = std::move(found->second);
  questions->calls.erase(found);
  PurpleAccount *account = purple_connection_get_account(gc);
  if (call.answered_at != 0) {
    tell_call_ended(gc, call_id, call);
  } else if (call.incoming && std::strcmp(status, "MISSED") == 0) {
    GCharPtr line(g_strdup_printf(_("Missed call from %s"), caller_name(account, call.partner).c_str()));
    tell_about_call(gc, call.partner, line.get());
  }
}

// Skype reports the call in progress: the first report starts it.
void call_in_progress(PurpleConnection *gc, SkypeCallQuestions::Call &call) {
  if (call.answered_at != 0) return;
  call.answered_at = std::time(nullptr);
  if (call.described) tell_call_started(gc, call);
}

// Skype has said who takes part in the call, and how: it is followed from
// here; a ringing incoming call asks the user.
void call_described(PurpleConnection *gc, const std::string &call_id, const std::string &type,
                    const std::string &partner) {
  SkypeCallQuestions::Call *call = call_of(gc, call_id);
  if (call == nullptr) return;
  if (!partner.empty() && !skype_is_skype_name(partner.c_str())) {
    skype_debug_info("skype", "Dropping call %s: its caller is not a Skype name\n", call_id.c_str());
    questions_of(gc)->calls.erase(call_id);
    return;
  }
  call->partner = partner;
  call->incoming = type == "INCOMING";
  call->described = true;
  if (!call->ended.empty()) {
    const std::string ended = call->ended;
    call_ended(gc, call_id, ended.c_str());
    return;
  }
  if (call->answered_at != 0) tell_call_started(gc, *call);
}

// A call seen for the first time: Skype is asked who takes part, and how.
// An incoming one that rings asks the user then.
void describe_call(PurpleConnection *gc, const char *call_id, bool ringing) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  auto &calls = session->call_questions.make().calls;
  if (calls.size() >= kMaxCalls) {  // Skype never ended them
    skype_debug_warning("skype", "Too many calls under way; call %s is not followed\n", call_id);
    return;
  }
  calls[call_id];
  const std::string prefix = std::string("GET CALL ") + call_id + " ";
  const std::string echo = std::string("CALL ") + call_id + " PARTNER_HANDLE ";
  // The question opens when Skype has told who calls, and how.
  skype_request_wave(gc, {{prefix + "TYPE", false}, {prefix + "PARTNER_HANDLE", false}},
                     [gc, id = std::string(call_id), echo, ringing](const std::vector<SkypeReply> &replies) {
                       const std::string type = skype_call_type(replies[0].value_or_empty().c_str());
                       const std::string partner(skype_reply_value(replies[1].value_or_empty(), echo));
                       call_described(gc, id, type, partner);
                       const SkypeCallQuestions::Call *call = call_of(gc, id);
                       if (!ringing || call == nullptr || !call->incoming || call->answered_at != 0) return;
                       if (token_of_call(gc, id.c_str()) != 0) return;  // asked meanwhile
                       ask_about_call(gc, id.c_str(), partner);
                     });
}

// The question about a call that no longer rings: there is nothing left to
// answer. It goes, but in bitlbee (see Question::call_over).
void call_stopped_ringing(PurpleConnection *gc, const char *call_id, const char *status) {
  const guint token = token_of_call(gc, call_id);
  if (token == 0) return;
  SkypeCallQuestions &questions = *questions_of(gc);
  if (skype_host_is_bitlbee() && has_ended(status)) {
    questions.open[token].call_over = true;
    return;
  }
  skype_debug_info("skype", "Call %s stopped ringing: %s\n", call_id, status);
  close_question(questions, token);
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
  const bool ringing = std::strcmp(status, "RINGING") == 0;
  // Missed, answered or refused elsewhere, finished, failed: nothing left to answer.
  if (!ringing) call_stopped_ringing(n.gc, call_id, status);
  if (has_ended(status)) {
    call_ended(n.gc, call_id, status);
    return;
  }
  SkypeCallQuestions::Call *call = call_of(n.gc, call_id);
  const bool first_seen = call == nullptr;
  if (first_seen) {
    describe_call(n.gc, call_id, ringing);
    if ((call = call_of(n.gc, call_id)) == nullptr) return;
  }
  if (std::strcmp(status, "INPROGRESS") == 0) call_in_progress(n.gc, *call);
  // Ringing again after it went on: the user is asked (again).
  if (!first_seen && ringing && call->described && call->incoming && call->answered_at == 0 &&
      token_of_call(n.gc, call_id) == 0)
    ask_about_call(n.gc, call_id, call->partner);
}

namespace {

// The user's answer to a ringing call; Skype's refusal is an error notice
// with `primary_format`, which names the caller.
void answer_call(const TakenQuestion &taken, const char *action, const char *primary_format) {
  skype_request_or_notify(taken.gc, "ALTER CALL " + taken.question.call_id + " " + action,
                          _("Incoming Call"),
                          skype_notice_naming(primary_format, taken.question.caller.c_str()));
}

}  // namespace

void skype_call_accept_cb(gpointer token, int /*action*/) {
  TakenQuestion taken;
  if (!take_question(token, taken)) return;
  if (taken.question.call_over) {
    GCharPtr primary(g_strdup_printf(_("The call from %s is over"), taken.question.caller.c_str()));
    purple_notify_info(taken.gc, _("Incoming Call"), primary.get(), nullptr);
    return;
  }
  answer_call(taken, "ANSWER", _("Could not accept the call from %s"));
}

void skype_call_reject_cb(gpointer token, int /*action*/) {
  TakenQuestion taken;
  if (take_question(token, taken) && !taken.question.call_over)
    answer_call(taken, "HANGUP", _("Could not reject the call from %s"));
}

std::string skype_call_with(PurpleConnection *gc, const char *who) {
  SkypeCallQuestions *questions = questions_of(gc);
  if (questions == nullptr || who == nullptr) return {};
  for (const auto &entry : questions->calls)
    if (entry.second.partner == who) return entry.first;
  return {};
}

namespace {

PurpleBuddy *buddy_of(PurpleBlistNode *node) {
  return node != nullptr && PURPLE_BLIST_NODE_IS_BUDDY(node) ? PURPLE_BUDDY(node) : nullptr;
}

// "CALL <target>". Skype's refusal, or no answer in time, is an error notice
// with the reason; a client that went away ends the connection anyway. The
// answer ("CALL <id> STATUS <status>") names the call, which is followed
// from here.
void place_call(PurpleConnection *gc, const char *target) {
  // A menu shown before the call began still offers to call.
  if (!skype_call_with(gc, target).empty()) {
    GCharPtr primary(g_strdup_printf(_("You are in a call with %s already"),
                                     caller_name(purple_connection_get_account(gc), target).c_str()));
    purple_notify_info(gc, _("Call..."), primary.get(), _("Hang up first to call again."));
    return;
  }
  GCharPtr primary(g_strdup_printf(_("Could not call %s"), target));
  skype_request_or_notify(gc, std::string("CALL ") + target, _("Call..."), primary.get(),
                          [gc, partner = std::string(target)](const SkypeReply &reply) {
                            char id[32] = "";
                            char status[32] = "";
                            if (!reply.ok() ||
                                std::sscanf(reply.value.c_str(), "CALL %31s STATUS %31s", id, status) != 2 ||
                                has_ended(status))
                              return;
                            SkypeSession *session = skype_session_of(gc);
                            if (session == nullptr) return;
                            SkypeCallQuestions::Call &call = session->call_questions.make().calls[id];
                            if (call.described) return;  // reported first
                            call.partner = partner;
                            call.described = true;
                          });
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

void skype_hang_up_from_blist(PurpleBlistNode *node, gpointer /*data*/) {
  PurpleBuddy *buddy = buddy_of(node);
  if (buddy == nullptr) return;
  PurpleConnection *gc = purple_account_get_connection(purple_buddy_get_account(buddy));
  const char *name = purple_buddy_get_name(buddy);
  const std::string call_id = skype_call_with(gc, name);
  if (call_id.empty()) return;  // ended meanwhile
  GCharPtr primary(g_strdup_printf(_("Could not hang up the call with %s"),
                                   caller_name(purple_buddy_get_account(buddy), name).c_str()));
  skype_request_or_notify(gc, "ALTER CALL " + call_id + " HANGUP", _("Hang up"), primary.get());
}
