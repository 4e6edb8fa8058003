// The chat commands "leave", "topic", "kick" and "kickban".
#include "protocol/chat_commands.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "protocol/chats.h"
#include "channel/refusals.h"

#include <ctime>
#include <string>

namespace {

// The conversation's connection and chat id; false when it has either not
// (a one-to-one conversation has no chat id).
bool chat_of(PurpleConversation *conv, PurpleConnection *&gc, int &id) {
  gc = conv != nullptr ? purple_conversation_get_gc(conv) : nullptr;
  PurpleConvChat *chat = conv != nullptr ? purple_conversation_get_chat_data(conv) : nullptr;
  id = chat != nullptr ? purple_conv_chat_get_id(chat) : -1;
  return gc != nullptr && id != -1;
}

const char *first_argument(gchar **args) { return args != nullptr ? args[0] : nullptr; }

void show_current_topic(PurpleConversation *conv) {
  const char *topic = purple_conv_chat_get_topic(purple_conversation_get_chat_data(conv));
  GCharPtr line(topic != nullptr && *topic != '\0'
                    ? g_strdup_printf(_("current topic is: %s"), topic)
                    : g_strdup(_("No topic is set")));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  purple_conversation_write(conv, nullptr, markup.get(), PURPLE_MESSAGE_SYSTEM, time(nullptr));
}

// The members a command names, separated by commas and/or spaces, as Skype
// takes them: "a, b". Empty when there is none or one is no Skype name.
std::string member_list(const char *text) {
  GStrvPtr names(g_strsplit_set(text != nullptr ? text : "", ", ", -1));
  std::string list;
  for (gchar **name = names.get(); *name != nullptr; ++name) {
    if (**name == '\0') continue;
    if (!skype_is_valid_name(*name)) return {};
    if (!list.empty()) list += ", ";
    list += *name;
  }
  return list;
}

// Skype's refusal of a chat command, in the chat it was typed in (else as a
// notice): what failed and Skype's reason.
void show_refusal(PurpleConnection *gc, const std::string &chat_name, const char *what,
                  const SkypeReply &reply) {
  if (!skype_connection_alive(gc)) return;
  PurpleConversation *conv =
      skype_conversation_of_chat(purple_connection_get_account(gc), chat_name.c_str());
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) {
    skype_notify_refusal(gc, _("Chat"), what, reply);
    return;
  }
  GCharPtr line(g_strdup_printf("%s: %s", what, skype_refusal_reason(reply).c_str()));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  purple_conversation_write(conv, nullptr, markup.get(), PURPLE_MESSAGE_ERROR, time(nullptr));
}

// "ALTER CHAT <name> <verb> <a, b>". Skype's refusal comes later, with its
// reason; the removal itself shows when Skype reports it.
PurpleCmdRet alter_member(PurpleConversation *conv, const char *verb, gchar **args) {
  const char *name = skype_conversation_command_chat_name(conv);
  PurpleConnection *gc = conv != nullptr ? purple_conversation_get_gc(conv) : nullptr;
  const std::string members = member_list(first_argument(args));
  if (gc == nullptr || name == nullptr || members.empty()) return PURPLE_CMD_RET_FAILED;
  GCharPtr command(g_strdup_printf("ALTER CHAT %s %s %s", name, verb, members.c_str()));
  skype_request(gc, command.get(), [gc, chat_name = std::string(name), members](const SkypeReply &reply) {
    if (reply.ok() || reply.outcome == SkypeOutcome::ClientLost) return;
    GCharPtr what(g_strdup_printf(_("Could not remove %s from the chat"), members.c_str()));
    show_refusal(gc, chat_name, what.get(), reply);
  });
  return PURPLE_CMD_RET_OK;
}

}  // namespace

PurpleCmdRet skype_cmd_leave(PurpleConversation *conv, const gchar *, gchar **, gchar **, void *) {
  PurpleConnection *gc = nullptr;
  int id = -1;
  if (!chat_of(conv, gc, id)) return PURPLE_CMD_RET_FAILED;
  skype_chat_leave(gc, id);
  return PURPLE_CMD_RET_OK;
}

PurpleCmdRet skype_cmd_topic(PurpleConversation *conv, const gchar *, gchar **args, gchar **,
                             void *) {
  PurpleConnection *gc = nullptr;
  int id = -1;
  if (!chat_of(conv, gc, id)) return PURPLE_CMD_RET_FAILED;
  const char *topic = first_argument(args);
  // Without text the command shows the topic, as it does elsewhere.
  if (topic == nullptr || *topic == '\0')
    show_current_topic(conv);
  else
    skype_set_chat_topic(gc, id, topic);
  return PURPLE_CMD_RET_OK;
}

PurpleCmdRet skype_cmd_kick(PurpleConversation *conv, const gchar *, gchar **args, gchar **,
                            void *) {
  return alter_member(conv, "KICK", args);
}

PurpleCmdRet skype_cmd_kickban(PurpleConversation *conv, const gchar *, gchar **args, gchar **,
                               void *) {
  return alter_member(conv, "KICKBAN", args);
}
