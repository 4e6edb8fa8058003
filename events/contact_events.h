// Contact events: the "USER" notifications about contacts, and the answers
// to an authorisation request.
#pragma once

#include <glib.h>

// Callbacks of purple_account_request_authorization; `sender` is a g_strdup'd
// Skype name, which they free.
void skype_auth_allow(gpointer sender);
void skype_auth_deny(gpointer sender);
