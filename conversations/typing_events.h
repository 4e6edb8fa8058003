// The "libpurple_typing" application: typing datagrams from other users of
// this plugin, and the stream to each contact that the client reports.
#pragma once

#include <conversation.h>

struct SkypeNotification;

// The dispatcher's handler for "APPLICATION libpurple_typing" notifications.
void skype_handle_application_event(const SkypeNotification &n);

// The typing state a datagram's word stands for; false for any other word.
bool skype_typing_state_from_word(const char *word, PurpleTypingState &state);
