// The one active account and the own Skype name, both kept for the process.
#include "protocol/identity.h"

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

}  // namespace

PurpleAccount *skype_get_account(PurpleAccount *newaccount) {
  static PurpleAccount *account = nullptr;
  if (newaccount != nullptr) account = newaccount;
  return account;
}

const char *skype_get_account_username(PurpleAccount *acct) {
  static GCharPtr username;
  if (username) return username.get();
  if (username_query_unanswered) return nullptr;

  GCharPtr reply(skype_send_message("GET CURRENTUSERHANDLE"));
  const std::string_view name = skype_reply_value(text_or_empty(reply), kUserHandleEcho);
  if (name.empty()) {
    // An error is asked again next time; a time-out only at the next login.
    username_query_unanswered = skype_client_unresponsive();
    return nullptr;
  }
  username.reset(skype_strdup_view(name));

  if (acct != nullptr && g_strcmp0(purple_account_get_username(acct), username.get()) != 0) {
    skype_debug_info("skype", "Setting username to %s\n", username.get());
    purple_account_set_username(acct, username.get());
  }
  return username.get();
}

void skype_reset_account_username_query() { username_query_unanswered = false; }

void skype_get_account_alias(PurpleAccount *acct) {
  if (acct == nullptr) return;
  GCharPtr reply(skype_send_message("GET PROFILE FULLNAME"));
  const std::string_view text = text_or_empty(reply);
  if (text.substr(0, kFullNameEcho.size()) != kFullNameEcho) return;  // no reply: keep the alias
  const std::string_view full_name = skype_reply_value(text, kFullNameEcho);
  GCharPtr alias(skype_strdup_view(full_name));
  purple_account_set_alias(acct, alias.get());
}
