// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <roomlist.h>

#include <functional>
#include <string>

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

// Why Skype named no new chat: its refusal, no answer, or an answer that
// names none. Translated.
std::string skype_chat_not_created_reason(const SkypeReply &reply);
// "Could not start a chat" and why, as an error notice; nothing when the
// client went away (the connection's error tells of that).
void skype_notify_chat_not_started(PurpleConnection *gc, const SkypeReply &reply);

// Skype refused something the user did in a chat, or did not answer in
// time: `what` and the reason stand in the chat's conversation, or in a
// notice when none shows the chat. Nothing for any other outcome.
void skype_show_chat_refusal(PurpleConnection *gc, const std::string &chat_name, const char *what,
                             const SkypeReply &reply);
// Sends `command` about the chat; a refusal shows as above with `what`.
// `then`, when given, gets every outcome while `gc` lives.
void skype_chat_request(PurpleConnection *gc, const std::string &chat_name,
                        const std::string &command, const std::string &what,
                        SkypeReplyHandler then = nullptr);

// Sends the plain text into the chat, once: it is never sent again. What
// becomes of it stands in the conversation that shows the chat: when Skype
// refuses it or reports it FAILED, that it was not sent and why; when Skype
// does not answer in time, that it is not confirmed yet, and later that it
// was sent after all (or not sent), as Skype reports it.
void skype_send_chat_message(PurpleConnection *gc, const char *chat_name, const char *text);
// Writes into `conv` that `text` was not sent, and why.
void skype_write_not_sent(PurpleConversation *conv, const char *text, const char *reason);

// What the client says of a group chat, as its conversation opens.
struct SkypeChatState {
  const char *members = nullptr;  // names separated by single spaces
  const char *topic = nullptr;
  const char *friendly_name = nullptr;
};

// Opens the conversation of a Skype group chat under libpurple id `id`, or
// takes up the one already open (a rejoin): titled by the chat's friendly
// name from its first moment (bitlbee names its channel then), with the
// members listed as they are (not as arrivals) and the topic set and shown.
// NULL when libpurple opens none.
PurpleConversation *skype_open_group_chat(PurpleConnection *gc, int id, const char *chat_name,
                                          const SkypeChatState &state);

// A chat's title: its friendly name, else its topic, else its members other
// than the user (by their aliases), else its chat name. g_free'd.
gchar *skype_chat_title(PurpleAccount *account, const char *chat_name, const SkypeChatState &state);


// The chat's friendly name changed: the conversation's title follows it, and
// so does the chat's name in the buddy list, unless the user named the chat
// there (a name the plugin gave it is not the user's).
void skype_follow_friendly_name(PurpleConversation *conv, const char *friendly_name);

// A Skype name as the user knows it: the buddy's alias, the account's alias
// for the user's own name, else the name.
const char *skype_member_display_name(PurpleAccount *account, const char *name);

// The conversation of this account that shows the Skype chat, or NULL: a
// conversation another account object left behind (bitlbee makes a new one
// at every login) shows it no more.
PurpleConversation *skype_conversation_of_chat(PurpleAccount *account, const std::string &chat_name);

// Puts the chats the user bookmarked in Skype into the buddy list, named by
// their titles; chats already there take their titles now, unless the user
// named them.
void skype_show_bookmarked_chats(PurpleAccount *account);

// A group chat opened without its members, as Skype did not tell them: it
// is described once Skype does.
void skype_note_undescribed_chat(PurpleConnection *gc, const char *chat_name);
// Asks Skype again about a chat opened without its members (nothing for any
// other chat, nor while it is being asked): the answer lists its members,
// sets its topic and titles it.
void skype_describe_chat(PurpleConnection *gc, const char *chat_name);
// Skype reported a chat's members ("CHAT <name> MEMBERS ..."): a chat opened
// without them lists them now, not as arrivals, and is titled by them.
void skype_chat_members_reported(PurpleConnection *gc, const char *chat_name, const char *members);

// The protocol's room list: the chats the user took part in lately and
// those bookmarked, each by its Skype chat name (which joins it) with its
// title and number of members; dialogs are not listed. Filled as Skype
// answers.
PurpleRoomlist *skype_roomlist_get_list(PurpleConnection *gc);
void skype_roomlist_cancel(PurpleRoomlist *list);

// A new libpurple id for a chat conversation: one id space for chats opened
// by incoming messages, started with a buddy and joined.
int skype_next_chat_id();
// The libpurple id that a chat the user has just joined on this connection
// takes when its conversation opens (true once), or false when no join waits
// for it.
bool skype_take_join_id(PurpleConnection *gc, const char *chat_name, int &id);

// True once for a topic change the user made here on this connection:
// Skype's report of it is not shown a second time (one made on another
// device is).
bool skype_take_own_topic_change(PurpleConnection *gc, const char *chat_name, const char *topic);

// A message the user wrote here (skype_send_chat_message), known by the id
// Skype gave it. `unconfirmed`: Skype did not answer the command in time,
// and the user was told so.
struct SkypeWrittenMessage {
  std::string chat_name, text;
  bool unconfirmed = false;
};
// True once for a message the user wrote here, by its id: Skype's report
// that it was sent (or failed) need not be read back.
bool skype_take_written_message(PurpleConnection *gc, const char *id, SkypeWrittenMessage &message);

// Messages the user wrote here that Skype did not confirm in time: Skype's
// later reports of the user's own messages are read (CHATNAME, BODY and
// FROM_HANDLE once) to find them by chat and text. True while there are.
bool skype_has_unconfirmed_messages(PurpleConnection *gc);
// Skype reports the user's own message `text` in the chat with `status`
// (SENDING, SENT or FAILED) under `id`. When it is one that was not
// confirmed in time: SENDING makes it known by `id`; SENT says it was sent
// after all; FAILED that it was not sent. True then; false when it is none
// of them.
bool skype_settle_unconfirmed_message(PurpleConnection *gc, const char *id, const char *status,
                                      const std::string &chat_name, const std::string &text);
// What becomes of a message written here once Skype reports it: sent after
// all (told only when it was not confirmed in time), or failed.
void skype_tell_message_sent(PurpleConnection *gc, const SkypeWrittenMessage &message);
void skype_tell_message_failed(PurpleConnection *gc, const SkypeWrittenMessage &message);

// Protocol record slots.
GList *skype_join_chat_info(PurpleConnection *gc);
GHashTable *skype_chat_info_defaults(PurpleConnection *gc, const char *chat_name);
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
