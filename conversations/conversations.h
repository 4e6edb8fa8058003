// One-to-one conversations: the user's instant messages and typing notices.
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

// The protocol record's send_typing: a datagram on the "libpurple_typing"
// channel to the buddy. Returns 4, the seconds before libpurple repeats it.
unsigned int skype_send_typing(PurpleConnection *gc, const char *name, PurpleTypingState state);

// The word a typing state travels as ("PURPLE_TYPING" ...); NULL for none.
const char *skype_typing_state_word(PurpleTypingState state);
