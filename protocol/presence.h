// Presence in both directions: the own status and idle time to Skype, the
// contacts' Skype status and mood text to the buddy list.
#pragma once

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <notify.h>
#include <status.h>

GList *skype_status_types(PurpleAccount *acct);
void skype_set_status(PurpleAccount *account, PurpleStatus *status);
void skype_set_idle(PurpleConnection *gc, int time);
gboolean skype_update_buddy_status(PurpleBuddy *buddy);
char *skype_status_text(PurpleBuddy *buddy);
void skype_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *userinfo, gboolean full);
