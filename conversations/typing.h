// SPDX-License-Identifier: GPL-2.0-or-later
// Typing notices over the "libpurple_typing" application, both ways: the
// user's typing state to a contact as a datagram on the contact's stream,
// and other users' datagrams and stream numbers from the client.
#pragma once

#include <connection.h>
#include <conversation.h>

#include <string>

struct SkypeNotification;

// The API protocol that application channels, and so typing notices, need;
// with an older one the plugin sends none.
inline constexpr unsigned kSkypeTypingProtocol = 5;
// Whether the connection's client speaks a protocol with typing notices.
bool skype_typing_available(PurpleConnection *gc);

// The protocol record's send_typing: a datagram on the "libpurple_typing"
// channel to the buddy. Returns 4, the seconds before libpurple repeats it.
unsigned int skype_send_typing(PurpleConnection *gc, const char *name, PurpleTypingState state);

// The dispatcher's handler for "APPLICATION libpurple_typing" notifications.
void skype_handle_application_event(const SkypeNotification &n);

// Removes the "stream-<contact>" settings that earlier versions saved in the
// account: the streams now last for the session only.
void skype_forget_saved_typing_streams(PurpleAccount *account);

// The stream the client reported to `contact` in this session; "" for none
// (the notices go on stream 1 then).
std::string skype_typing_stream_of(PurpleConnection *gc, const char *contact);

// The word a typing state travels as ("PURPLE_TYPING" ...); NULL for none.
const char *skype_typing_state_word(PurpleTypingState state);
// The typing state a datagram's word stands for; false for any other word.
bool skype_typing_state_from_word(const char *word, PurpleTypingState &state);
