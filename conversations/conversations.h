// SPDX-License-Identifier: GPL-2.0-or-later
// One-to-one conversations: the user's instant messages.
#pragma once

#include <connection.h>
#include <conversation.h>

// The protocol record's send_im: the message goes to the Skype chat of the
// conversation, created on first use (the text waits for it). 1 when sent
// or waiting, 0 for an empty message, below 0 when no chat can be asked for
// (libpurple then says it was not sent). A refusal by Skype stands in the
// conversation later.
int skype_send_im(PurpleConnection *gc, const char *who, const char *message,
                  PurpleMessageFlags flags);
