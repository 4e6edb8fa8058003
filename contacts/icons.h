// SPDX-License-Identifier: GPL-2.0-or-later
// Buddy icons from Skype, and the own icon to Skype.
#pragma once

#include <blist.h>
#include <connection.h>
#include <imgstore.h>

#include "contacts/buddy_ref.h"

// Asks Skype for the buddy's picture and shows it when it comes; `done` (may
// be empty) runs then. Until the client has answered one avatar request,
// requests go one at a time (the others are held back), so a client without
// avatars is asked only once; after a refusal nothing is asked again.
void skype_update_buddy_icon(PurpleBuddy *buddy);
void skype_fetch_buddy_icon(PurpleBuddy *buddy, SkypeRefreshDone done);
void skype_set_buddy_icon(PurpleConnection *gc, PurpleStoredImage *img);
