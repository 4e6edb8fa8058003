// Group chats: the join dialog, joining, sending, inviting, topics, member
// names and starting a chat with a buddy; and the tie between libpurple
// conversations and Skype chats.
//
// Every conversation that shows a Skype chat (a chat conversation or a
// one-to-one conversation) keeps the Skype chat name in its data under
// "chat_id". The copy belongs to the conversation and is freed with it.
#pragma once

#include <glib.h>
#include <blist.h>
#include <connection.h>
#include <conversation.h>
#include <prpl.h>

#include <functional>

#include "channel/skype_requests.h"

// The Skype chat name a conversation shows, or NULL.
const char *skype_conversation_chat_name(PurpleConversation *conv);
// Ties the conversation to a Skype chat (a copy is kept; an earlier one is freed).
void skype_conversation_set_chat_name(PurpleConversation *conv, const char *chat_name);
// The chat name of a conversation when it can stand as one word of a
// command, else NULL: nothing is ever sent with an unset or broken name.
const char *skype_conversation_command_chat_name(PurpleConversation *conv);

// The word after "CHAT " in the reply to "CHAT CREATE", as a g_free'd
// string; NULL when the reply names no chat.
gchar *skype_parse_created_chat(const char *reply);

// Asks the client for a new chat, with `member` (NULL: nobody) besides the
// user. `done` runs on the main loop with the chat's name, or with NULL when
// the client names none (the reply tells why); not at all once `gc` closed.
// False, and nothing sent, when `member` cannot stand in a command.
using SkypeChatCreated = std::function<void(const char *chat_name, const SkypeReply &reply)>;
bool skype_create_chat(PurpleConnection *gc, const char *member, SkypeChatCreated done);

// Sends the plain text into the chat. When Skype refuses it, the error and
// the text stand in the conversation that shows the chat.
void skype_send_chat_message(PurpleConnection *gc, const char *chat_name, const char *text);
// Writes into `conv` that `text` was not sent, and why.
void skype_write_not_sent(PurpleConversation *conv, const char *text, const char *reason);

// Protocol record slots.
GList *skype_join_chat_info(PurpleConnection *gc);
void skype_join_chat(PurpleConnection *gc, GHashTable *data);
char *skype_get_chat_name(GHashTable *data);
void skype_chat_invite(PurpleConnection *gc, int id, const char *msg, const char *who);
int skype_chat_send(PurpleConnection *gc, int id, const char *message, PurpleMessageFlags flags);
char *skype_cb_real_name(PurpleConnection *gc, int id, const char *who);
void skype_set_chat_topic(PurpleConnection *gc, int id, const char *topic);

// Sends "ALTER CHAT <name> LEAVE" for the chat conversation with this id.
void skype_chat_leave(PurpleConnection *gc, int id);

// The buddy menu's "start a chat": opens a new Skype chat with the buddy of
// `node`. Tells the user when the client creates no chat.
void skype_initiate_chat(PurpleBlistNode *node, gpointer data);
