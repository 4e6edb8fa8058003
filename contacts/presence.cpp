// SPDX-License-Identifier: GPL-2.0-or-later
// Presence in both directions: the own status and idle time to Skype, the
// contacts' Skype status and mood text to the buddy list.
#include "contacts/presence.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"

#include <core.h>
#include <util.h>

#include <string>
#include <utility>

namespace {

const char *buddy_status_text(PurpleBuddy *buddy) {
  return static_cast<const char *>(purple_buddy_get_protocol_data(buddy));
}

bool is_true(const SkypeReply &reply) { return reply.value_or_empty() == "TRUE"; }

bool timed_out(const SkypeReply &reply) { return reply.outcome == SkypeOutcome::TimedOut; }

PurpleStatusType *status_type_with_message(PurpleStatusPrimitive primitive, const char *name) {
  return purple_status_type_new_with_attrs(primitive, nullptr, name, TRUE, TRUE, FALSE, "message",
                                           _("Message"), purple_value_new(PURPLE_TYPE_STRING),
                                           nullptr);
}

// The buddy's status text as the message of `status`, so that hosts which
// read the message rather than the status text (bitlbee) show the mood too.
// Plain text, as those hosts show it as it stands. NULL when there is no
// text or the status takes no message (offline).
GCharPtr status_message(PurpleBuddy *buddy, PurpleStatus *status) {
  const char *text = buddy_status_text(buddy);
  if (text == nullptr || *text == '\0') return nullptr;
  if (purple_status_type_get_attr(purple_status_get_type(status), "message") == nullptr)
    return nullptr;
  return GCharPtr(purple_unescape_html(text));
}

// Reports the status with the buddy's status text as its message, unless the
// buddy shows exactly that already. An id that none of the buddy's statuses
// has ("unset", for a word Skype should not send) is not reported: libpurple
// rejects it with a critical warning. False when nothing was reported.
bool report_status_id(PurpleBuddy *buddy, const char *id) {
  PurplePresence *presence = purple_buddy_get_presence(buddy);
  PurpleStatus *status = purple_presence_get_status(presence, id);
  if (status == nullptr) return false;
  const GCharPtr message = status_message(buddy, status);
  if (purple_presence_get_active_status(presence) == status &&
      g_strcmp0(purple_status_get_attr_string(status, "message"), message.get()) == 0)
    return false;
  PurpleAccount *acct = purple_buddy_get_account(buddy);
  const char *name = purple_buddy_get_name(buddy);
  if (message)
    purple_prpl_got_user_status(acct, name, id, "message", message.get(), nullptr);
  else
    purple_prpl_got_user_status(acct, name, id, nullptr);
  return true;
}

bool report_status(PurpleBuddy *buddy, PurpleStatusPrimitive primitive) {
  return report_status_id(buddy, purple_primitive_get_id_from_type(primitive));
}

// Has the UI draw the buddy again: its status text changed while its status
// did not, and libpurple redraws only on a status change.
void redraw(PurpleBuddy *buddy) {
  PurpleBlistUiOps *ops = purple_blist_get_ui_ops();
  if (ops != nullptr && ops->update != nullptr)
    ops->update(purple_get_blist(), PURPLE_BLIST_NODE(buddy));
}

// Stores the text (taken over) unless it equals the stored one; true when
// the status text changed.
bool store_status_text(PurpleBuddy *buddy, gchar *text) {
  if (g_strcmp0(buddy_status_text(buddy), text) == 0) {
    g_free(text);
    return false;
  }
  skype_set_buddy_status_text(buddy, text);
  return true;
}

// The name of a status that says more than "online" or "offline", HTML-safe;
// NULL for those two and when there is no name.
char *status_name_text(PurpleBuddy *buddy) {
  PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  PurpleStatusType *type = status != nullptr ? purple_status_get_type(status) : nullptr;
  if (type == nullptr) return nullptr;
  const PurpleStatusPrimitive primitive = purple_status_type_get_primitive(type);
  if (primitive == PURPLE_STATUS_AVAILABLE || primitive == PURPLE_STATUS_OFFLINE) return nullptr;
  const char *name = purple_status_type_get_name(type);
  if (name == nullptr || *name == '\0') return nullptr;
  return skype_strdup_withhtml(name);
}

// Asks for the buddy's mood text; the answer becomes its status text, as a
// mood notification's does, if the buddy is still listed then. Without an
// answer the text stays as it is.
void ask_mood_text(PurpleBuddy *buddy) {
  const char *name = purple_buddy_get_name(buddy);
  if (!skype_is_valid_name(name)) return;
  const SkypeBuddyRef ref(buddy);
  skype_query_property(ref.connection(), "USER", name, "MOOD_TEXT", [ref](const SkypeReply &reply) {
    PurpleBuddy *listed = ref.get();
    if (reply.ok() && listed != nullptr)
      skype_show_buddy_status_text(listed, skype_mood_status_text(reply.value.c_str()));
  });
}

// Pidgin puts a "Status: Offline" line of its own into the tooltip of an
// offline buddy; other hosts (Finch) do not.
bool host_shows_offline_status() { return g_strcmp0(purple_core_get_ui(), "gtk-gaim") == 0; }

}  // namespace

void skype_set_buddy_status_text(PurpleBuddy *buddy, gchar *text) {
  g_free(purple_buddy_get_protocol_data(buddy));
  purple_buddy_set_protocol_data(buddy, text);
}

void skype_show_buddy_status_text(PurpleBuddy *buddy, gchar *text) {
  if (buddy == nullptr) {
    g_free(text);
    return;
  }
  if (!store_status_text(buddy, text)) return;
  if (!purple_account_is_connected(purple_buddy_get_account(buddy))) return;
  PurpleStatus *active = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  if (active == nullptr || !report_status_id(buddy, purple_status_get_id(active))) redraw(buddy);
}

GList *skype_status_types(PurpleAccount * /*acct*/) {
  skype_debug_info("skype", "returning status types\n");
  GList *types = nullptr;
  types = g_list_append(types, status_type_with_message(PURPLE_STATUS_AVAILABLE, _("Online")));
  types = g_list_append(types, status_type_with_message(PURPLE_STATUS_AWAY, _("Away")));
  types = g_list_append(types,
                        status_type_with_message(PURPLE_STATUS_EXTENDED_AWAY, _("Not Available")));
  types = g_list_append(types,
                        status_type_with_message(PURPLE_STATUS_UNAVAILABLE, _("Do Not Disturb")));
  types = g_list_append(types, status_type_with_message(PURPLE_STATUS_INVISIBLE, _("Invisible")));
  types = g_list_append(types, purple_status_type_new_full(PURPLE_STATUS_OFFLINE, nullptr,
                                                           _("Offline"), TRUE, TRUE, FALSE));
  return types;
}

// What Skype refused of the status the user picked and the user was told
// of, a part of the session: the last refused command of each kind. The
// same command refused again (libpurple sends a status again when only its
// message changes, or at the next login step) is not told again; once
// Skype takes one of its kind, a later refusal is told anew.
struct SkypeStatusRefusals {
  std::string status;
  std::string mood;
  // The mood text last set from a status message here, "" for none: a
  // status without a message takes back only that one.
  std::string mood_given;
};

namespace {

// Sends one command for the status the user picked; Skype's refusal is an
// error notice with `primary`, told once (see SkypeStatusRefusals).
void send_picked(PurpleConnection *gc, const std::string &command,
                 std::string SkypeStatusRefusals::*told, const std::string &primary) {
  skype_request(gc, command, [gc, command, told, primary](const SkypeReply &reply) {
    SkypeSession *session = skype_session_of(gc);
    if (session == nullptr) return;
    std::string &last = session->status_refusals.make().*told;
    if (!skype_refusal_to_tell(reply)) {
      if (reply.ok()) last.clear();
      return;
    }
    if (last == command) return;
    last = command;
    skype_notify_refusal(gc, _("Status"), primary.c_str(), reply);
  });
}

void send_mood(PurpleConnection *gc, const std::string &mood) {
  send_picked(gc, "SET PROFILE MOOD_TEXT " + mood, &SkypeStatusRefusals::mood,
              _("Could not set your mood text"));
}

// The own status to Skype, then its message as the mood text. The mood
// changes only when the user gives one or clears it: a status with a
// message sets it (an empty one clears it, unless `clear_mood` is unset);
// one without a message leaves the Skype mood as it is, but for a mood an
// earlier status message set here, which the user has taken back (Pidgin
// gives no message once its box is emptied), as long as Skype still has it.
void send_own_status(PurpleConnection *gc, PurpleStatus *status, bool clear_mood) {
  const PurpleStatusPrimitive primitive =
      purple_status_type_get_primitive(purple_status_get_type(status));
  const char *name = purple_status_get_name(status);
  send_picked(gc, std::string("SET USERSTATUS ") + skype_userstatus_for_primitive(primitive),
              &SkypeStatusRefusals::status,
              skype_notice_naming(_("Could not set your status to %s"), name != nullptr ? name : ""));

  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  std::string &given = session->status_refusals.make().mood_given;
  const char *message = purple_status_get_attr_string(status, "message");
  if (message == nullptr) {
    if (given.empty()) return;
    skype_query(gc, "GET PROFILE MOOD_TEXT",
                [gc, taken_back = std::move(given)](const SkypeReply &reply) {
                  if (reply.ok() && reply.value == taken_back) send_mood(gc, "");
                });
    given.clear();
    return;
  }
  GCharPtr mood(skype_outgoing_text(message));
  if (*mood == '\0' && !clear_mood) return;
  given = mood.get();
  send_mood(gc, given);
}

}  // namespace

void skype_set_status(PurpleAccount *account, PurpleStatus *status) {
  PurpleConnection *gc = account != nullptr ? purple_account_get_connection(account) : nullptr;
  if (status != nullptr) send_own_status(gc, status, true);
}

void skype_set_login_status(PurpleConnection *gc, PurpleStatus *status) {
  // The host's startup status rarely carries a message; an empty one is no
  // choice of the user's now and keeps the mood text the user has in Skype.
  if (status != nullptr) send_own_status(gc, status, false);
}

void skype_set_idle(PurpleConnection *gc, int time) {
  // The idle timer is no choice of the user's: what Skype refuses of it is
  // not told.
  skype_request_quietly(gc, "SET AUTOAWAY OFF");
  skype_request_quietly(gc, "RESETIDLETIMER");
  PurpleAccount *acct = gc != nullptr ? purple_connection_get_account(gc) : nullptr;
  PurpleStatus *chosen = acct != nullptr ? purple_account_get_active_status(acct) : nullptr;
  if (chosen == nullptr) return;
  const PurpleStatusPrimitive primitive =
      purple_status_type_get_primitive(purple_status_get_type(chosen));
  if (const char *userstatus = skype_userstatus_for_idle(time, primitive))
    skype_request_quietly(gc, std::string("SET USERSTATUS ") + userstatus);
}

namespace {

// Applies a status once its offline note, if any, is known.
void apply_status(PurpleBuddy *buddy, const SkypeContactStatus &status, const char *note) {
  bool text_changed = false;
  if (status.skypeout)
    text_changed = store_status_text(buddy, skype_strdup_withhtml(_("SkypeOut")));
  else if (note != nullptr)
    text_changed = store_status_text(buddy, skype_strdup_withhtml(note));
  // A note learned for a buddy that was offline already changes no status,
  // but the UI must still show it.
  if (!report_status(buddy, status.primitive) && text_changed) redraw(buddy);
  if (status.ask_mood) ask_mood_text(buddy);
}

// One question about the buddy; `then` runs with the buddy (still listed)
// and the answer. A buddy gone meanwhile ends the refresh.
void ask_about(const SkypeBuddyRef &ref, const char *property, SkypeRefreshDone done,
               std::function<void(PurpleBuddy *, const SkypeReply &, SkypeRefreshDone)> then) {
  skype_query_property(ref.connection(), "USER", ref.name().c_str(), property,
                       [ref, done = std::move(done), then = std::move(then)](const SkypeReply &reply) {
                         PurpleBuddy *buddy = ref.get();
                         if (buddy == nullptr) return done(!timed_out(reply));
                         then(buddy, reply, done);
                       });
}

// The note of a buddy that went offline, unless it came online again while
// the note was asked: that status is newer and stays.
void apply_offline_note(PurpleBuddy *buddy, const SkypeContactStatus &status, const char *note) {
  if (!PURPLE_BUDDY_IS_ONLINE(buddy)) apply_status(buddy, status, note);
}

// An offline contact's note: voicemail first, call forwarding only when
// there is no voicemail. The buddy shows offline meanwhile.
void ask_offline_notes(const SkypeBuddyRef &ref, const SkypeContactStatus &status,
                       SkypeRefreshDone done) {
  ask_about(ref, "IS_VOICEMAIL_CAPABLE", std::move(done),
            [ref, status](PurpleBuddy *buddy, const SkypeReply &voicemail, SkypeRefreshDone next) {
              if (is_true(voicemail)) {
                apply_offline_note(buddy, status, _("Offline with Voicemail"));
                return next(true);
              }
              if (timed_out(voicemail)) {  // no second wait on a hanging client
                apply_offline_note(buddy, status, nullptr);
                return next(false);
              }
              ask_about(ref, "IS_CF_ACTIVE", std::move(next),
                        [status](PurpleBuddy *listed, const SkypeReply &forwarding,
                                 SkypeRefreshDone last) {
                          apply_offline_note(listed, status,
                                             is_true(forwarding) ? _("Offline with Call Forwarding")
                                                                 : nullptr);
                          last(!timed_out(forwarding));
                        });
            });
}

}  // namespace

gboolean skype_update_buddy_status(PurpleBuddy *buddy) {
  skype_refresh_buddy_status(buddy, nullptr);
  return FALSE;
}

void skype_refresh_buddy_status(PurpleBuddy *buddy, SkypeRefreshDone done) {
  if (!done) done = [](bool) {};
  if (buddy == nullptr || !purple_account_is_connected(purple_buddy_get_account(buddy)))
    return done(true);
  const SkypeBuddyRef ref(buddy);
  ask_about(ref, "ONLINESTATUS", std::move(done),
            [ref](PurpleBuddy *listed, const SkypeReply &reply, SkypeRefreshDone next) {
              const std::string &word = reply.value_or_empty();
              if (word.empty()) {
                report_status(listed, PURPLE_STATUS_OFFLINE);
                return next(!timed_out(reply));
              }
              skype_debug_info("skype", "User %s status is %s\n", ref.name().c_str(), word.c_str());
              const SkypeContactStatus status = skype_contact_status(
                  word.c_str(),
                  purple_account_get_bool(purple_buddy_get_account(listed), "skypeout_online", TRUE));
              if (status.offline_notes) {
                report_status(listed, status.primitive);
                return ask_offline_notes(ref, status, std::move(next));
              }
              apply_status(listed, status, nullptr);
              next(true);
            });
}

char *skype_status_text(PurpleBuddy *buddy) {
  if (buddy == nullptr) return nullptr;
  if (buddy_status_text(buddy) == nullptr) {
    // libpurple wants the text now: it is asked for once, in the background,
    // and its answer (a mood notification) shows it. Until then the buddy
    // has an empty text, so drawing the list again asks nothing more.
    skype_set_buddy_status_text(buddy, g_strdup(""));
    ask_mood_text(buddy);
  }
  const char *text = buddy_status_text(buddy);
  if (text != nullptr && *text != '\0') return g_strdup(text);
  return status_name_text(buddy);
}

void skype_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *userinfo, gboolean /*full*/) {
  if (buddy == nullptr || userinfo == nullptr) return;
  PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  if (PURPLE_BUDDY_IS_ONLINE(buddy) || !host_shows_offline_status())
    purple_notify_user_info_add_pair(userinfo, _("Status"),
                                     status != nullptr ? purple_status_get_name(status) : nullptr);
  const char *text = buddy_status_text(buddy);
  if (text != nullptr && *text != '\0')
    purple_notify_user_info_add_pair(userinfo, _("Message"), text);
}
