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
void skype_get_account_alias(PurpleAccount *acct);
