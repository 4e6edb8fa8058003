// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin's entry point, its plugin and protocol records, and the small
// protocol callbacks that need no other state.
#pragma once

#include "channel/plugin_id.h"

#include <glib.h>
#include <plugin.h>
#include <prpl.h>


const char *skype_list_icon(PurpleAccount *account, PurpleBuddy *buddy);
// "skypeout" for a SkypeOut contact (a telephone number), NULL otherwise:
// Pidgin asks list_icon only per account, and shows this emblem per buddy.
const char *skype_list_emblem(PurpleBuddy *buddy);
gboolean skype_offline_msg(const PurpleBuddy *buddy);
const char *skype_normalize(const PurpleAccount *acct, const char *who);
int skype_send_raw(PurpleConnection *gc, const char *buf, int len);
