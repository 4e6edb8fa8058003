// SPDX-License-Identifier: GPL-2.0-or-later
// Presence in both directions: the own status and idle time to Skype, the
// contacts' Skype status and mood text to the buddy list.
//
// A buddy's proto_data is its status text: g_free'd HTML-safe text owned by
// the buddy (the mood text, or a note such as "SkypeOut"), NULL until one is
// learned.
#pragma once

#include "contacts/buddy_ref.h"

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <notify.h>
#include <status.h>

GList *skype_status_types(PurpleAccount *acct);
// The status the user picked, and its message as the mood text: a status
// without a message keeps the Skype mood, an empty message clears it.
// Skype's refusal of either is an error notice, once: the same refused
// again says nothing more. The idle time's commands tell nothing.
void skype_set_status(PurpleAccount *account, PurpleStatus *status);
// The status applied at login: as skype_set_status, but a status without a
// message keeps the user's Skype mood text.
void skype_set_login_status(PurpleConnection *gc, PurpleStatus *status);
void skype_set_idle(PurpleConnection *gc, int time);
// Asks Skype for the buddy's status (an offline contact's voicemail and
// call forwarding after it) and shows it when the answers come; `done`
// (may be empty) runs then. Nothing is asked while the account is not
// connected. Returns FALSE.
gboolean skype_update_buddy_status(PurpleBuddy *buddy);
void skype_refresh_buddy_status(PurpleBuddy *buddy, SkypeRefreshDone done);
char *skype_status_text(PurpleBuddy *buddy);
void skype_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *userinfo, gboolean full);

// Replaces the buddy's status text with `text` (taken over; may be NULL) and
// frees the one it had. The UI is not told (for the buddy_free slot, and for
// the text fetched while the UI draws the buddy).
void skype_set_buddy_status_text(PurpleBuddy *buddy, gchar *text);
// As above, and when the text changed, the UI and libpurple learn it: the
// text becomes the message of the buddy's status (when that takes one; as
// plain text) and
// the buddy is redrawn.
void skype_show_buddy_status_text(PurpleBuddy *buddy, gchar *text);
