// The process-wide identity of the one active account: the account itself,
// until it logs out, and the own Skype name, learned from the client once and
// kept.
#pragma once

#include <account.h>

PurpleAccount *skype_get_account(PurpleAccount *newaccount);
// Forgets the active account when it is `acct` (at its logout); none is
// active until the next login.
void skype_forget_account(PurpleAccount *acct);
const char *skype_get_account_username(PurpleAccount *acct);
// After the client let "GET CURRENTUSERHANDLE" run out of time the name is
// not asked for again (every notification would wait) until the next login
// calls this.
void skype_reset_account_username_query();
void skype_get_account_alias(PurpleAccount *acct);
