// SPDX-License-Identifier: GPL-2.0-or-later
// Incoming instant and chat messages, and chat properties: the handlers of
// "MESSAGE", "CHATMESSAGE", "CHAT" and "CHATMESSAGES" notifications.
//
// Every handled message of a Skype chat is shown in the conversation tied
// to that chat (conversations/chats.h), opened on its first message, and then
// marked seen in the client. A chat of two ("DIALOG") shows as a one-to-one
// conversation, any other as a chat conversation.
#pragma once

#include <glib.h>
#include <conversation.h>

#include <cstddef>
#include <ctime>
#include <string_view>

struct SkypeNotification;

// The dispatcher's handlers.
void skype_handle_message_event(const SkypeNotification &n);
void skype_handle_chatmessage_event(const SkypeNotification &n);
void skype_handle_chat_event(const SkypeNotification &n);
// The answer to "SEARCH MISSEDCHATMESSAGES": the ids of the missed messages.
void skype_handle_chatmessages_event(const SkypeNotification &n);


// Asks the client for the messages that arrived while the account was
// offline; they are shown as the answer comes, one per main-loop turn.
void skype_request_missed_messages();

// The messages of this connection that could not be read and are to be read
// again once the client answers (or are being read again): neither shown
// nor given up yet.
std::size_t skype_messages_to_read_again(PurpleConnection *gc);

// A time stamp as Skype writes it: decimal seconds, leading white space and
// a sign allowed, read up to the first other character. 0 when there are no
// digits.
time_t skype_parse_timestamp(std::string_view text);
