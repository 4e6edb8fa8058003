// The chat commands "leave", "topic", "kick" and "kickban".
#include "protocol/chat_commands.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_requests.h"
#include "protocol/chats.h"
#include "protocol/refusals.h"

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

// "ALTER CHAT <name> <verb> <user>". Skype's refusal comes later, as an
// error notice with its reason.
PurpleCmdRet alter_member(PurpleConversation *conv, const char *verb, gchar **args) {
  const char *name = skype_conversation_command_chat_name(conv);
  PurpleConnection *gc = conv != nullptr ? purple_conversation_get_gc(conv) : nullptr;
  GCharPtr member(g_strstrip(g_strdup(first_argument(args) != nullptr ? args[0] : "")));
  if (gc == nullptr || name == nullptr || !skype_is_valid_name(member.get()))
    return PURPLE_CMD_RET_FAILED;
  GCharPtr command(g_strdup_printf("ALTER CHAT %s %s %s", name, verb, member.get()));
  skype_request(gc, command.get(), [gc, who = std::string(member.get())](const SkypeReply &reply) {
    if (reply.ok() || reply.outcome == SkypeOutcome::ClientLost) return;
    GCharPtr primary(g_strdup_printf(_("Could not remove %s from the chat"), who.c_str()));
    skype_notify_refusal(gc, _("Chat"), primary.get(), reply);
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
