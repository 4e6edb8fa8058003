// Contact events: a contact's online status, mood text or display name
// changed, the contact was added to or deleted from the Skype contact list,
// or someone asks the user for authorisation.
#include "events/contact_events.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "events/skype_events.h"
#include "protocol/buddies.h"
#include "protocol/contacts_parsing.h"
#include "protocol/icons.h"
#include "protocol/presence.h"

#include <account.h>
#include <blist.h>

#include <cstring>
#include <string_view>

namespace {

void handle_buddy_event(PurpleBuddy *buddy, std::string_view property, const char *value) {
  if (property == "ONLINESTATUS") {
    skype_update_buddy_status(buddy);
    skype_update_buddy_icon(buddy);
  } else if (property == "MOOD_TEXT") {
    skype_set_buddy_status_text(buddy, skype_mood_status_text(value));
  } else if (property == "DISPLAYNAME") {
    GCharPtr alias(skype_strip_controls(value));
    purple_blist_server_alias_buddy(buddy, alias.get());
  } else if (property == "BUDDYSTATUS" && std::strcmp(value, "1") == 0) {
    skype_remove_buddy_locally(buddy);
  }
}

void add_listed_contact(PurpleAccount *account, const char *name) {
  skype_debug_info("skype", "Buddy %s just got added\n", name);
  if (purple_find_buddy(account, name) != nullptr) return;
  skype_debug_info("skype", "Buddy not in list\n");
  PurpleBuddy *buddy = purple_buddy_new(account, name, nullptr);
  purple_blist_add_buddy(buddy, nullptr, skype_group_for_new_buddy(name), nullptr);
  skype_refresh_buddy(buddy);
}

void request_authorization(PurpleAccount *account, const char *name, const char *message) {
  GCharPtr authorized(skype_get_user_info(name, "ISAUTHORIZED"));
  if (std::strcmp(text_or_empty(authorized), "TRUE") == 0) return;
  skype_debug_info("skype", "User %s requested authorisation\n", name);
  GCharPtr full_name(skype_get_user_info(name, "FULLNAME"));
  GCharPtr alias(skype_strip_controls(text_or_empty(full_name)));
  GCharPtr text(skype_strip_controls(message, true));  // may run over several lines
  const gboolean on_list = purple_find_buddy(account, name) != nullptr;
  // Without a UI that asks, nobody calls back to free the name.
  PurpleAccountUiOps *ui_ops = purple_accounts_get_ui_ops();
  if (ui_ops == nullptr || ui_ops->request_authorize == nullptr) return;
  purple_account_request_authorization(account, name, nullptr, alias.get(), text.get(), on_list,
                                       skype_auth_allow, skype_auth_deny, g_strdup(name));
}

void handle_other_event(PurpleAccount *account, const char *name, std::string_view property,
                        const char *value) {
  if (property == "BUDDYSTATUS" && std::strcmp(value, "3") == 0) {
    add_listed_contact(account, name);
  } else if (property == "RECEIVEDAUTHREQUEST") {
    request_authorization(account, name, value);
  }
}

// The request's copy of the name, freed when the answer has been sent.
GCharPtr take_sender(gpointer sender) { return GCharPtr(static_cast<gchar *>(sender)); }

}  // namespace

void skype_handle_user_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.this_account == nullptr) return;
  const char *name = n.parts[1];
  // Also keeps an empty identifier ("USER  MOOD_TEXT x") from libpurple.
  if (!skype_is_valid_name(name)) return;
  const std::string_view property = n.parts[2];
  const char *value = n.parts[3];
  if (PurpleBuddy *buddy = purple_find_buddy(n.this_account, name))
    handle_buddy_event(buddy, property, value);
  else
    handle_other_event(n.this_account, name, property, value);
}

void skype_auth_allow(gpointer sender) {
  GCharPtr name = take_sender(sender);
  if (name) GCharPtr(skype_send_message("SET USER %s ISAUTHORIZED TRUE", name.get()));
}

void skype_auth_deny(gpointer sender) {
  GCharPtr name = take_sender(sender);
  if (name) GCharPtr(skype_send_message("SET USER %s ISAUTHORIZED FALSE", name.get()));
}
