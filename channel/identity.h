// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide identity of the one active account: the account itself,
// until it logs out, and the own Skype name, learned from the client at
// every login and kept until the next one.
#pragma once

#include <account.h>
#include <connection.h>

#include "channel/skype_requests.h"

// The account the client's notifications belong to (NULL when none is
// logged in), and the login that makes `acct` that account.
PurpleAccount *skype_get_account();
void skype_set_account(PurpleAccount *acct);
// Forgets the active account when it is `acct` (at its logout); none is
// active until the next login.
void skype_forget_account(PurpleAccount *acct);
// The own Skype name, or NULL while it is not known; then it is asked for in
// the background (at most one question at a time), and `acct`, when still
// the active account, takes it as its user name once it comes (or ends,
// when the name is another user's).
const char *skype_get_account_username(PurpleAccount *acct);
// The own Skype name when it is known; asks nothing.
const char *skype_known_account_username();
// The login asks for the name itself: no other question meanwhile.
void skype_note_account_username_asked();
// Takes the own Skype name from the answer to "GET CURRENTUSERHANDLE" (the
// login asks for it), in place of one learned before. False when the answer
// names none and none was learned before.
bool skype_take_account_username(const SkypeReply &reply);
// After the client let "GET CURRENTUSERHANDLE" run out of time the name is
// not asked for again until the next login calls this (which also forgets a
// name that another user's login to Skype outdated).
void skype_reset_account_username_query();
// Skype is logged in as another user now: the next login asks for the name
// again. Until then the old one stays, so that nothing renames the account
// while its connection ends.
void skype_forget_account_username_at_next_login();
// Takes the alias from the answer to "GET PROFILE FULLNAME"; an answer of
// another form keeps the alias.
void skype_take_account_alias(PurpleAccount *acct, const SkypeReply &reply);

// Whether two Skype names name the same user, compared as Skype compares
// them: without regard to case, and a "live:" name as it stands (it is not
// the name without "live:"). False when either is missing.
bool skype_same_user(const char *a, const char *b);
// The client is logged in as `skype_name`, another user than the account
// of `gc`: the connection ends for good, with an error naming both.
void skype_end_as_other_user(PurpleConnection *gc, const char *skype_name);
// True unless the own Skype name is known and names another user than
// `acct`, whose connection then ends as skype_end_as_other_user says. The
// same user spelt otherwise takes Skype's spelling as its user name.
bool skype_account_is_client_user(PurpleAccount *acct);
