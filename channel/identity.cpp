// SPDX-License-Identifier: GPL-2.0-or-later
// The one active account, kept until its logout, and the own Skype name,
// learned at every login.
#include "channel/identity.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"

#include <cstring>
#include <vector>

namespace {

// The replies echo the question before the value.
constexpr std::string_view kUserHandleEcho = "CURRENTUSERHANDLE ";
constexpr std::string_view kFullNameEcho = "PROFILE FULLNAME ";

// Set when the question ran out of time; cleared by the next login.
bool username_query_unanswered = false;
// A question for the name is on its way.
bool username_query_pending = false;
// Skype serves another user now: the next login forgets the name.
bool username_outdated = false;
// Never freed: a static with a destructor could run before the host's own
// exit handler, which still logs out.
gchar *username = nullptr;
// The names the client's user had before, for the process: never freed, as
// callers may still hold them. Never destroyed, as hosts exit in any order.
std::vector<gchar *> &replaced_usernames = *new std::vector<gchar *>;

// Set at login, forgotten at logout: a host may free the account once it is
// logged out, while notifications for it still wait on the main loop.
PurpleAccount *active_account = nullptr;

}  // namespace

PurpleAccount *skype_get_account() { return active_account; }

void skype_set_account(PurpleAccount *acct) { active_account = acct; }

void skype_forget_account(PurpleAccount *acct) {
  if (acct == active_account) active_account = nullptr;
}

const char *skype_get_account_username(PurpleAccount *acct) {
  if (username != nullptr || username_query_unanswered || username_query_pending) return username;
  // Not known yet: asked in the background, known from the answer on.
  username_query_pending = true;
  skype_request(nullptr, "GET CURRENTUSERHANDLE", [acct](const SkypeReply &reply) {
    // The account may be gone by now; only the one still active is renamed.
    PurpleAccount *active = acct == skype_get_account() ? acct : nullptr;
    if (skype_take_account_username(reply)) skype_account_is_client_user(active);
  });
  return nullptr;
}

const char *skype_known_account_username() { return username; }

void skype_note_account_username_asked() { username_query_pending = true; }

bool skype_take_account_username(const SkypeReply &reply) {
  username_query_pending = false;
  GCharPtr name(skype_strdup_view(skype_reply_value(reply.value_or_empty(), kUserHandleEcho)));
  // Becomes the account's user name, which libpurple stores in accounts.xml,
  // and goes into commands as it stands: only a name a Skype user can have,
  // as Skype gave it (a name with control characters is none, not another).
  if (!skype_is_skype_name(name.get())) {
    if (username != nullptr) return true;  // the name learned before stands
    // An error is asked again next time; a time-out only at the next login.
    username_query_unanswered = reply.outcome == SkypeOutcome::TimedOut;
    return false;
  }
  // The client's user now (a later login may meet another one). A name
  // replaced is kept: pointers to it were handed out.
  if (g_strcmp0(username, name.get()) != 0) {
    if (username != nullptr) replaced_usernames.push_back(username);
    username = name.release();
  }
  return true;
}

void skype_reset_account_username_query() {
  if (username_outdated) {
    if (username != nullptr) replaced_usernames.push_back(username);  // may still be held
    username = nullptr;
    username_outdated = false;
  }
  username_query_unanswered = false;
  username_query_pending = false;  // a question cancelled with its connection
}

void skype_forget_account_username_at_next_login() { username_outdated = true; }

void skype_take_account_alias(PurpleAccount *acct, const SkypeReply &reply) {
  const std::string_view text = reply.value_or_empty();
  if (acct == nullptr || text.substr(0, kFullNameEcho.size()) != kFullNameEcho)
    return;  // no reply: keep the alias
  GCharPtr alias(skype_strip_controls(text.substr(kFullNameEcho.size())));
  purple_account_set_alias(acct, alias.get());
}

bool skype_same_user(const char *a, const char *b) {
  return a != nullptr && b != nullptr && g_ascii_strcasecmp(a, b) == 0;
}

void skype_end_as_other_user(PurpleConnection *gc, const char *skype_name) {
  PurpleAccount *acct = gc != nullptr ? purple_connection_get_account(gc) : nullptr;
  if (acct == nullptr || skype_name == nullptr) return;
  skype_debug_info("skype", "Skype is logged in as %s, not as %s\n", skype_name,
                   purple_account_get_username(acct));
  GCharPtr reason(g_strdup_printf(_("Skype is logged in as %s, but this account is for %s. Log in "
                                    "to Skype as %s, or use an account for %s."),
                                  skype_name, purple_account_get_username(acct),
                                  purple_account_get_username(acct), skype_name));
  // Reconnecting would meet the same user again.
  gc->wants_to_die = TRUE;
  purple_connection_error(gc, reason.get());
}

bool skype_account_is_client_user(PurpleAccount *acct) {
  if (acct == nullptr || username == nullptr) return true;
  const char *account_name = purple_account_get_username(acct);
  if (!skype_same_user(account_name, username)) {
    skype_end_as_other_user(purple_account_get_connection(acct), username);
    return false;
  }
  if (std::strcmp(account_name, username) != 0) {
    skype_debug_info("skype", "Setting username to %s\n", username);
    purple_account_set_username(acct, username);
  }
  return true;
}
