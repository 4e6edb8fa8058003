// Group chats and the tie between conversations and Skype chats.
//
// libpurple names an open chat by an integer id that the protocol picks.
// Three counters hand them out: from 0 for chats opened by an incoming
// message (events/message_events.cpp), from 1000 for chats started with a
// buddy and from 2000 for chats joined from the join dialog.
#include "protocol/chats.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/plugin_id.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"

#include <notify.h>
#include <server.h>
#include <util.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr const char *kChatIdKey = "chat_id";

int initiate_chat_number = 1000;
int join_chat_number = 2000;
bool freeing_chat_names = false;

// libpurple frees a conversation's data table but not its values.
void free_chat_name_cb(PurpleConversation *conv, gpointer) {
  g_free(purple_conversation_get_data(conv, kChatIdKey));
  purple_conversation_set_data(conv, kChatIdKey, nullptr);
}

void free_chat_names_with_conversations() {
  if (freeing_chat_names) return;
  freeing_chat_names = true;
  static int handle;
  void *owner = this_plugin != nullptr ? static_cast<void *>(this_plugin) : &handle;
  purple_signal_connect(purple_conversations_get_handle(), "deleting-conversation", owner,
                        PURPLE_CALLBACK(free_chat_name_cb), nullptr);
}

PurpleConversation *chat_conversation(PurpleConnection *gc, int id) {
  return gc != nullptr ? purple_find_chat(gc, id) : nullptr;
}

const char *command_chat_name(PurpleConnection *gc, int id) {
  return skype_conversation_command_chat_name(chat_conversation(gc, id));
}

void write_topic_line(PurpleConnection *gc, int id, const char *who, const char *topic) {
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"), who, topic));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  serv_got_chat_in(gc, id, who, PURPLE_MESSAGE_SYSTEM, markup.get(), time(nullptr));
}

}  // namespace

const char *skype_conversation_chat_name(PurpleConversation *conv) {
  if (conv == nullptr || conv->data == nullptr) return nullptr;
  return static_cast<const char *>(purple_conversation_get_data(conv, kChatIdKey));
}

void skype_conversation_set_chat_name(PurpleConversation *conv, const char *chat_name) {
  if (conv == nullptr || chat_name == nullptr) return;
  free_chat_names_with_conversations();
  gchar *previous = static_cast<gchar *>(purple_conversation_get_data(conv, kChatIdKey));
  if (previous != nullptr && std::strcmp(previous, chat_name) == 0) return;
  purple_conversation_set_data(conv, kChatIdKey, g_strdup(chat_name));
  g_free(previous);
}

const char *skype_conversation_command_chat_name(PurpleConversation *conv) {
  const char *name = skype_conversation_chat_name(conv);
  return skype_is_valid_name(name) ? name : nullptr;
}

gchar *skype_parse_created_chat(const char *reply) {
  constexpr std::string_view kPrefix = "CHAT ";
  const std::string_view text = reply != nullptr ? reply : "";
  if (text.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  const std::string_view rest = text.substr(kPrefix.size());
  const std::string_view name = rest.substr(0, rest.find(' '));
  GCharPtr copy(skype_strdup_view(name));
  return skype_is_valid_name(copy.get()) ? copy.release() : nullptr;
}

gchar *skype_create_chat(const char *member) {
  if (member != nullptr && !skype_is_valid_name(member)) return nullptr;
  GCharPtr reply(member != nullptr ? skype_send_message("CHAT CREATE %s", member)
                                   : skype_send_message("CHAT CREATE"));
  return skype_parse_created_chat(reply.get());
}

GList *skype_join_chat_info(PurpleConnection *) {
  auto *entry = g_new0(struct proto_chat_entry, 1);
  entry->label = _("Skype Name");
  entry->identifier = kChatIdKey;
  entry->required = TRUE;
  return g_list_append(nullptr, entry);
}

void skype_join_chat(PurpleConnection *gc, GHashTable *data) {
  const char *name =
      data != nullptr ? static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)) : nullptr;
  if (gc == nullptr || !skype_is_valid_name(name)) return;
  skype_send_message_nowait("ALTER CHAT %s JOIN", name);
  PurpleConversation *conv = serv_got_joined_chat(gc, join_chat_number++, name);
  skype_conversation_set_chat_name(conv, name);
}

char *skype_get_chat_name(GHashTable *data) {
  if (data == nullptr) return nullptr;
  return g_strdup(static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)));
}

void skype_chat_invite(PurpleConnection *gc, int id, const char *, const char *who) {
  PurpleConversation *conv = chat_conversation(gc, id);
  const char *name = skype_conversation_command_chat_name(conv);
  if (name == nullptr || !skype_is_valid_name(who)) return;
  skype_send_message_nowait("ALTER CHAT %s ADDMEMBERS %s", name, who);
  purple_conv_chat_add_user(PURPLE_CONV_CHAT(conv), who, nullptr, PURPLE_CBFLAGS_NONE, TRUE);
}

int skype_chat_send(PurpleConnection *gc, int id, const char *message, PurpleMessageFlags) {
  GCharPtr text(purple_markup_strip_html(message != nullptr ? message : ""));
  PurpleConversation *conv = chat_conversation(gc, id);
  skype_debug_info("skype", "chat_send; conv: %d, conv->data: %d, id: %d\n", GPOINTER_TO_INT(conv),
                   conv != nullptr ? GPOINTER_TO_INT(conv->data) : 0, id);
  const char *name = skype_conversation_command_chat_name(conv);
  skype_debug_info("skype", "chat_id: %s\n", name != nullptr ? name : "(none)");
  if (name == nullptr) return -ENOTCONN;
  if (text.get()[0] == '\0') return 0;
  // The whole text is the one argument of a fixed format: one command.
  skype_send_message_nowait("CHATMESSAGE %s %s", name, text.get());
  return 1;
}

char *skype_cb_real_name(PurpleConnection *, int, const char *who) {
  return skype_get_user_info(who, "FULLNAME");
}

void skype_set_chat_topic(PurpleConnection *gc, int id, const char *topic) {
  const char *name = command_chat_name(gc, id);
  if (name == nullptr) return;
  if (topic == nullptr) topic = "";
  skype_send_message_nowait("ALTER CHAT %s SETTOPIC %s", name, topic);
  write_topic_line(gc, id, purple_account_get_username(purple_connection_get_account(gc)), topic);
  purple_conv_chat_set_topic(PURPLE_CONV_CHAT(chat_conversation(gc, id)), nullptr, topic);
}

void skype_chat_leave(PurpleConnection *gc, int id) {
  if (const char *name = command_chat_name(gc, id))
    skype_send_message_nowait("ALTER CHAT %s LEAVE", name);
}

void skype_initiate_chat(PurpleBlistNode *node, gpointer) {
  if (node == nullptr || !PURPLE_BLIST_NODE_IS_BUDDY(node)) return;
  PurpleBuddy *buddy = PURPLE_BUDDY(node);
  PurpleAccount *account = purple_buddy_get_account(buddy);
  PurpleConnection *gc = purple_account_get_connection(account);
  const char *buddy_name = purple_buddy_get_name(buddy);
  if (gc == nullptr) return;
  GCharPtr name(skype_is_valid_name(buddy_name) ? skype_create_chat(nullptr) : nullptr);
  if (!name) {
    purple_notify_error(gc, _("Chat"), _("Could not start a chat"),
                        _("Skype did not create the chat."));
    return;
  }
  const int id = initiate_chat_number++;
  PurpleConversation *conv = serv_got_joined_chat(gc, id, name.get());
  if (conv == nullptr) return;
  skype_send_message_nowait("ALTER CHAT %s ADDMEMBERS %s", name.get(), buddy_name);
  skype_debug_info("skype", "Conv Hash Table: %d\n", GPOINTER_TO_INT(conv->data));
  skype_debug_info("skype", "chat_id: %s\n", name.get());
  skype_conversation_set_chat_name(conv, name.get());
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  if (const char *me = skype_get_account_username(account))
    purple_conv_chat_add_user(chat, me, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_add_user(chat, buddy_name, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_set_id(chat, id);
}
