// Starting a Skype group chat with a buddy from the buddy menu.
#pragma once

#include <blist.h>

// The buddy menu's "Initiate _Chat": creates a Skype chat, adds the buddy
// and opens its conversation.
void skype_initiate_chat(PurpleBlistNode *node, gpointer data);
