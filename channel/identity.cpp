// The one active account, kept until its logout, and the own Skype name,
// kept for the process.
#include "channel/identity.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"

namespace {

// The replies echo the question before the value.
constexpr std::string_view kUserHandleEcho = "CURRENTUSERHANDLE ";
constexpr std::string_view kFullNameEcho = "PROFILE FULLNAME ";

// Set when the question ran out of time; cleared by the next login.
bool username_query_unanswered = false;

// Set at login, forgotten at logout: a host may free the account once it is
// logged out, while notifications for it still wait on the main loop.
PurpleAccount *active_account = nullptr;

}  // namespace

PurpleAccount *skype_get_account(PurpleAccount *newaccount) {
  if (newaccount != nullptr) active_account = newaccount;
  return active_account;
}

void skype_forget_account(PurpleAccount *acct) {
  if (acct == active_account) active_account = nullptr;
}

const char *skype_get_account_username(PurpleAccount *acct) {
  // Never freed: a static with a destructor could run before the host's
  // own exit handler, which still logs out.
  static gchar *username = nullptr;
  if (username != nullptr) return username;
  if (username_query_unanswered) return nullptr;

  GCharPtr reply(skype_send_message("GET CURRENTUSERHANDLE"));
  GCharPtr name(skype_strip_controls(skype_reply_value(text_or_empty(reply), kUserHandleEcho)));
  // Becomes the account's user name, which libpurple stores in accounts.xml.
  if (!skype_is_valid_name(name.get())) {
    // An error is asked again next time; a time-out only at the next login.
    username_query_unanswered = skype_client_unresponsive();
    return nullptr;
  }
  username = name.release();

  if (acct != nullptr && g_strcmp0(purple_account_get_username(acct), username) != 0) {
    skype_debug_info("skype", "Setting username to %s\n", username);
    purple_account_set_username(acct, username);
  }
  return username;
}

void skype_reset_account_username_query() { username_query_unanswered = false; }

void skype_get_account_alias(PurpleAccount *acct) {
  if (acct == nullptr) return;
  GCharPtr reply(skype_send_message("GET PROFILE FULLNAME"));
  const std::string_view text = text_or_empty(reply);
  if (text.substr(0, kFullNameEcho.size()) != kFullNameEcho) return;  // no reply: keep the alias
  GCharPtr alias(skype_strip_controls(skype_reply_value(text, kFullNameEcho)));
  purple_account_set_alias(acct, alias.get());
}
