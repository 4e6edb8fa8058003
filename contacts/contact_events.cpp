// SPDX-License-Identifier: GPL-2.0-or-later
// Contact events: a contact's online status, mood text or display name
// changed, the contact was added to or deleted from the Skype contact list,
// or someone asks the user for authorisation.
#include "contacts/contact_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "channel/notification.h"
#include "contacts/buddies.h"
#include "contacts/icons.h"
#include "contacts/presence.h"

#include <account.h>
#include <blist.h>
#include <prpl.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

void handle_buddy_event(PurpleBuddy *buddy, std::string_view property, const char *value) {
  if (property == "ONLINESTATUS") {
    skype_refresh_status_then_icon(buddy);
  } else if (property == "MOOD_TEXT") {
    skype_show_buddy_status_text(buddy, skype_mood_status_text(value));
  } else if (property == "DISPLAYNAME") {
    GCharPtr alias(skype_strip_controls(value));
    purple_blist_server_alias_buddy(buddy, alias.get());
  } else if (property == "BUDDYSTATUS" && std::strcmp(value, "1") == 0) {
    // Offline first: hosts that ignore removals (bitlbee) would otherwise
    // keep showing the contact as it was.
    if (PURPLE_BUDDY_IS_ONLINE(buddy))
      purple_prpl_got_user_status(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy),
                                  purple_primitive_get_id_from_type(PURPLE_STATUS_OFFLINE),
                                  nullptr);
    skype_remove_buddy_locally(buddy);
  }
}

void add_listed_contact(PurpleAccount *account, const char *name) {
  skype_debug_info("skype", "Buddy %s just got added\n", name);
  if (purple_find_buddy(account, name) != nullptr) return;
  skype_debug_info("skype", "Buddy not in list\n");
  // Placed and refreshed once Skype has told its group.
  skype_place_and_refresh_new_buddy(account, name);
}

}  // namespace

// Authorisation requests waiting for the user's answer, a part of the
// account's session: number -> Skype name. libpurple gets the number, so an
// answer to a request dropped meanwhile (its session ended) finds nothing
// rather than freed memory or another request's name.
struct SkypeAuthorizations {
  std::unordered_map<guint, std::string> names;
};

namespace {
// Numbers are never reused within the process, whichever session asks.
guint last_authorization = 0;

void ask_user_to_authorize(PurpleAccount *account, const char *name, const char *message,
                           const std::string &full_name);

// The user is asked once Skype has said whether the contact is authorised
// already, and its full name.
void request_authorization(PurpleAccount *account, const char *name, const char *message) {
  const std::string who = name;
  skype_query_wave(purple_account_get_connection(account),
                   {"GET USER " + who + " ISAUTHORIZED", "GET USER " + who + " FULLNAME"},
                   [account, who, text = std::string(message != nullptr ? message : "")](
                       const std::vector<SkypeReply> &replies) {
                     if (replies[0].value_or_empty() == "TRUE") return;
                     ask_user_to_authorize(account, who.c_str(), text.c_str(),
                                           replies[1].value_or_empty());
                   });
}

void ask_user_to_authorize(PurpleAccount *account, const char *name, const char *message,
                           const std::string &full_name) {
  skype_debug_info("skype", "User %s requested authorisation\n", name);
  GCharPtr alias(skype_strip_controls(full_name));
  GCharPtr text(skype_strip_controls(message, true));  // may run over several lines
  const gboolean on_list = purple_find_buddy(account, name) != nullptr;
  SkypeSession *session = skype_session_of_account(account);
  if (session == nullptr) return;  // logged out meanwhile: nobody to ask for
  if (++last_authorization == 0) ++last_authorization;  // 0 is no pointer at all
  const guint number = last_authorization;
  gpointer request = GUINT_TO_POINTER(number);
  auto &pending = session->authorizations.make().names;
  pending[number] = name;
  // Made even without a UI that asks: plugins answer libpurple's signals.
  purple_account_request_authorization(account, name, nullptr,
                                       *alias.get() != '\0' ? alias.get() : nullptr, text.get(),
                                       on_list, skype_auth_allow, skype_auth_deny, request);
  PurpleAccountUiOps *ui_ops = purple_accounts_get_ui_ops();
  // Nobody else can answer; the session may also have ended meanwhile.
  if (ui_ops == nullptr || ui_ops->request_authorize == nullptr) {
    if (auto *part = skype_session_find(&SkypeSession::authorizations, skype_session_of_account(account)))
      part->names.erase(number);
  }
}

void handle_other_event(PurpleAccount *account, const char *name, std::string_view property,
                        const char *value) {
  if (property == "BUDDYSTATUS" && std::strcmp(value, "3") == 0) {
    add_listed_contact(account, name);
  } else if (property == "BUDDYSTATUS" && std::strcmp(value, "1") == 0) {
    skype_buddy_sync_drop_friend(account, name);  // before the synchronisation placed it
  } else if (property == "RECEIVEDAUTHREQUEST") {
    request_authorization(account, name, value);
  }
}

// The name of a request that is still open, which the answer closes; none
// for a request that was answered or dropped already.
GCharPtr take_sender(gpointer sender) {
  const guint number = GPOINTER_TO_UINT(sender);
  for (SkypeSession *session : skype_sessions()) {
    auto *part = skype_session_find(&SkypeSession::authorizations, session);
    if (part == nullptr) continue;
    const auto found = part->names.find(number);
    if (found == part->names.end()) continue;
    GCharPtr name(g_strdup(found->second.c_str()));
    part->names.erase(found);
    return name;
  }
  return {};
}

}  // namespace

void skype_handle_user_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.this_account == nullptr) return;
  const char *name = n.parts[1];
  // Also keeps an empty identifier ("USER  MOOD_TEXT x") from libpurple.
  if (!skype_is_skype_name(name)) {
    skype_debug_info("skype", "Dropping a contact event: not a Skype name\n");
    return;
  }
  const std::string_view property = n.parts[2];
  const char *value = n.parts[3];
  if (PurpleBuddy *buddy = purple_find_buddy(n.this_account, name))
    handle_buddy_event(buddy, property, value);
  else
    handle_other_event(n.this_account, name, property, value);
}

namespace {

// The user's answer to an authorisation request; Skype's refusal becomes an
// error notice with its reason.
void answer_authorization(gpointer sender, const char *value) {
  GCharPtr name = take_sender(sender);
  if (!name) return;
  PurpleAccount *account = skype_get_account();
  PurpleConnection *gc = account != nullptr ? purple_account_get_connection(account) : nullptr;
  GCharPtr command(g_strdup_printf("SET USER %s ISAUTHORIZED %s", name.get(), value));
  skype_request(gc, command.get(), [gc, who = std::string(name.get())](const SkypeReply &reply) {
    if (!skype_refusal_to_tell(reply)) return;
    GCharPtr primary(g_strdup_printf(_("Could not answer the authorization request of %s"),
                                     who.c_str()));
    skype_notify_refusal(gc, _("Authorization"), primary.get(), reply);
  });
}

}  // namespace

void skype_auth_allow(gpointer sender) { answer_authorization(sender, "TRUE"); }

void skype_auth_deny(gpointer sender) { answer_authorization(sender, "FALSE"); }
