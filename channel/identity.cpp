// The one active account, kept until its logout, and the own Skype name,
// kept for the process.
#include "channel/identity.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"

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
    skype_take_account_username(acct == skype_get_account() ? acct : nullptr, reply);
  });
  return nullptr;
}

const char *skype_known_account_username() { return username; }

void skype_note_account_username_asked() { username_query_pending = true; }

bool skype_take_account_username(PurpleAccount *acct, const SkypeReply &reply) {
  username_query_pending = false;
  if (username != nullptr) return true;
  GCharPtr name(skype_strip_controls(skype_reply_value(reply.value_or_empty(), kUserHandleEcho)));
  // Becomes the account's user name, which libpurple stores in accounts.xml.
  if (!skype_is_valid_name(name.get())) {
    // An error is asked again next time; a time-out only at the next login.
    username_query_unanswered = reply.outcome == SkypeOutcome::TimedOut;
    return false;
  }
  username = name.release();
  if (acct != nullptr && g_strcmp0(purple_account_get_username(acct), username) != 0) {
    skype_debug_info("skype", "Setting username to %s\n", username);
    purple_account_set_username(acct, username);
  }
  return true;
}

void skype_reset_account_username_query() {
  if (username_outdated) {
    g_free(username);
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
