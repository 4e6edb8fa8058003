// SPDX-License-Identifier: GPL-2.0-or-later
// Contact events: the "USER" notifications about contacts, and the answers
// to an authorisation request.
#pragma once

#include <glib.h>

struct SkypeNotification;

// The dispatcher's handler for "USER" notifications about contacts.
void skype_handle_user_event(const SkypeNotification &n);

// Callbacks of purple_account_request_authorization; `sender` is the number
// of an open request. An answer to a request that is no longer open does
// nothing. The open requests belong to the account's session and are
// forgotten when it ends (libpurple closes them unanswered at logout).
void skype_auth_allow(gpointer sender);
void skype_auth_deny(gpointer sender);
