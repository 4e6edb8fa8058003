// SPDX-License-Identifier: GPL-2.0-or-later
// Login through the local Skype client, keep-alive and logout.
#pragma once

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <plugin.h>

void skype_login(PurpleAccount *acct);
// True from the moment a login schedules the buddy list synchronisation
// until its last wave is done.
bool skype_buddy_sync_pending(PurpleConnection *gc);
gboolean skype_login_cb(gpointer acct);
void skype_close(PurpleConnection *gc);
void skype_keepalive(PurpleConnection *gc);
// Hides the Skype window: silent mode on, the window minimised. `asked`:
// the user asked for it, and Skype's refusal is an error notice; at login
// it is only a debug line.
void skype_silence(PurpleConnection *gc, bool asked);
// The dispatcher's handlers of the connection's own notifications:
// "CONNSTATUS LOGGEDOUT" (the client is gone) and "WINDOWSTATE HIDDEN".
struct SkypeNotification;
void skype_handle_connstatus(const SkypeNotification &n);
void skype_handle_windowstate(const SkypeNotification &n);
// "CURRENTUSERHANDLE <name>" unasked: another Skype user than the account's
// logged in to the client, which ends the connection.
void skype_handle_currentuserhandle(const SkypeNotification &n);
void skype_slist_clear_status_text(gpointer buddy_pointer, gpointer unused);
