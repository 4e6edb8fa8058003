// The process-wide identity of the one active account: the account itself and
// the own Skype name, learned from the client once and kept.
#pragma once

#include <account.h>

PurpleAccount *skype_get_account(PurpleAccount *newaccount);
const char *skype_get_account_username(PurpleAccount *acct);
// After the client let "GET CURRENTUSERHANDLE" run out of time the name is
// not asked for again (every notification would wait) until the next login
// calls this.
void skype_reset_account_username_query();
void skype_get_account_alias(PurpleAccount *acct);
