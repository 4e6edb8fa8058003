// SPDX-License-Identifier: GPL-2.0-or-later
// The chat commands "leave", "topic", "kick" and "kickban".
#include "conversations/chat_commands.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "conversations/chats.h"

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

// "ALTER CHAT <name> <verb> <a, b>". Skype's refusal comes later, with its
// reason; the removal itself shows when Skype reports it.
PurpleCmdRet alter_member(PurpleConversation *conv, const char *verb, gchar **args) {
  const char *name = skype_conversation_command_chat_name(conv);
  PurpleConnection *gc = conv != nullptr ? purple_conversation_get_gc(conv) : nullptr;
  const std::string members = member_list(first_argument(args));
  if (gc == nullptr || name == nullptr || members.empty()) return PURPLE_CMD_RET_FAILED;
  GCharPtr what(g_strdup_printf(_("Could not remove %s from the chat"), members.c_str()));
  skype_chat_request(gc, name, std::string("ALTER CHAT ") + name + " " + verb + " " + members,
                     what.get());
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
