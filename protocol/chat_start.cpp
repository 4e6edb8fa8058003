// Starting a group chat with a buddy: a new Skype chat with the buddy as
// member, shown as a libpurple chat conversation that keeps the Skype chat
// name as its "chat_id".
#include "protocol/chat_start.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "protocol/contacts_parsing.h"
#include "protocol/identity.h"

#include <conversation.h>
#include <server.h>

#include <string>

namespace {

// libpurple ids of chats started from a buddy; the plugin's other chats
// count from 0 and 2000.
int chat_number = 1000;

// The chat name in the reply to "CHAT CREATE": the word after "CHAT ".
std::string created_chat_name(const char *reply) {
  const std::string_view rest = skype_reply_value(reply != nullptr ? reply : "", "CHAT ");
  return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

void skype_initiate_chat(PurpleBlistNode *node, gpointer /*data*/) {
  if (node == nullptr || !PURPLE_BLIST_NODE_IS_BUDDY(node)) return;
  PurpleBuddy *buddy = PURPLE_BUDDY(node);
  const char *name = purple_buddy_get_name(buddy);
  PurpleAccount *account = purple_buddy_get_account(buddy);
  PurpleConnection *gc = purple_account_get_connection(account);
  if (gc == nullptr || !skype_is_valid_name(name)) return;

  GCharPtr reply(skype_send_message("CHAT CREATE"));
  const std::string chat_name = created_chat_name(reply.get());
  if (chat_name.empty()) return;
  const int id = chat_number++;
  PurpleConversation *conv = serv_got_joined_chat(gc, id, chat_name.c_str());
  skype_send_message_nowait("ALTER CHAT %s ADDMEMBERS %s", chat_name.c_str(), name);
  if (conv == nullptr) return;
  skype_debug_info("skype", "chat_id: %s\n", chat_name.c_str());
  purple_conversation_set_data(conv, "chat_id", g_strdup(chat_name.c_str()));
  PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
  if (const char *me = skype_get_account_username(account))
    purple_conv_chat_add_user(chat, me, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_add_user(chat, name, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
}
