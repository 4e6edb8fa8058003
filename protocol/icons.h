// Buddy icons from Skype, and the own icon to Skype.
#pragma once

#include <blist.h>
#include <connection.h>
#include <imgstore.h>

void skype_update_buddy_icon(PurpleBuddy *buddy);
void skype_set_buddy_icon(PurpleConnection *gc, PurpleStoredImage *img);
