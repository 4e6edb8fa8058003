// The "libpurple_typing" application: typing datagrams from other users of
// this plugin, and the stream to each contact that the client reports.
#pragma once

#include <conversation.h>

// The typing state a datagram's word stands for; false for any other word.
bool skype_typing_state_from_word(const char *word, PurpleTypingState &state);
