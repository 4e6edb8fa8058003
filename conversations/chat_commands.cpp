// SPDX-License-Identifier: GPL-2.0-or-later
// The chat commands "leave", "topic", "kick" and "kickban".
#include "conversations/chat_commands.h"

#include "channel/contacts_parsing.h"
#include "channel/conversation_lines.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "conversations/chats.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  skype_write_line(conv, SkypeLine::Notice, line.get());
}

// The chat's members with the names each is known by in the conversation:
// the Skype name, the alias the member list shows, the buddy's alias.
std::vector<SkypeChatMember> members_of(PurpleConversation *conv) {
  std::vector<SkypeChatMember> members;
  PurpleAccount *account = purple_conversation_get_account(conv);
  for (GList *item = purple_conv_chat_get_users(purple_conversation_get_chat_data(conv));
       item != nullptr; item = item->next) {
    auto *member = static_cast<PurpleConvChatBuddy *>(item->data);
    const char *name = purple_conv_chat_cb_get_name(member);
    if (name == nullptr) continue;
    SkypeChatMember known{name, {}};
    if (member->alias != nullptr) known.shown.emplace_back(member->alias);
    if (const char *alias = skype_member_display_name(account, name)) known.shown.emplace_back(alias);
    members.push_back(std::move(known));
  }
  return members;
}

// "ALTER CHAT <name> <verb> <a, b>", then the reason said in the chat. Skype's
// refusal comes later, with its reason; the removal itself shows when Skype
// reports it.
PurpleCmdRet alter_member(PurpleConversation *conv, const char *verb, gchar **args,
                          gchar **error) {
  const char *name = skype_conversation_command_chat_name(conv);
  PurpleConnection *gc = conv != nullptr ? purple_conversation_get_gc(conv) : nullptr;
  if (gc == nullptr || name == nullptr) return PURPLE_CMD_RET_FAILED;
  const char *argument = first_argument(args);
  const std::optional<SkypeKick> kick =
      skype_parse_kick(argument != nullptr ? argument : "", members_of(conv));
  if (!kick) {
    if (error != nullptr)
      *error = g_strdup_printf(_("No member of this chat is called \"%s\"."),
                               argument != nullptr ? argument : "");
    return PURPLE_CMD_RET_FAILED;
  }
  std::string members;
  for (const std::string &member : kick->members) (members.empty() ? members : members += ", ") += member;
  GCharPtr what(g_strdup_printf(_("Could not remove %s from the chat"), members.c_str()));
  const std::string chat_name = name;
  const std::string reason = kick->reason;
  skype_chat_request(gc, name, std::string("ALTER CHAT ") + name + " " + verb + " " + members,
                     what.get(), [gc, chat_name, reason](const SkypeReply &reply) {
                       // Skype takes no reason: it is said in the chat, once the kick went through.
                       if (reply.ok() && !reason.empty())
                         skype_send_chat_message(gc, chat_name.c_str(), reason.c_str());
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

PurpleCmdRet skype_cmd_kick(PurpleConversation *conv, const gchar *, gchar **args, gchar **error,
                            void *) {
  return alter_member(conv, "KICK", args, error);
}

PurpleCmdRet skype_cmd_kickban(PurpleConversation *conv, const gchar *, gchar **args,
                               gchar **error, void *) {
  return alter_member(conv, "KICKBAN", args, error);
}

namespace {

std::string_view trimmed(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The member `text` names exactly: by Skype name first, else by a name
// shown for it (an alias names one member only when it is nobody else's).
const SkypeChatMember *member_named(std::string_view text, const std::vector<SkypeChatMember> &members) {
  if (text.empty()) return nullptr;
  for (const SkypeChatMember &member : members)
    if (member.name == text) return &member;
  const SkypeChatMember *found = nullptr;
  for (const SkypeChatMember &member : members) {
    for (const std::string &shown : member.shown) {
      if (shown != text) continue;
      if (found != nullptr && found != &member) return nullptr;  // two members go by it
      found = &member;
    }
  }
  return found;
}

}  // namespace

std::optional<SkypeKick> skype_parse_kick(std::string_view argument,
                                          const std::vector<SkypeChatMember> &members) {
  argument = trimmed(argument);
  if (argument.empty()) return std::nullopt;
  // "a, b, c": each part names a member; no reason.
  if (argument.find(',') != std::string_view::npos) {
    SkypeKick kick;
    for (std::string_view rest = argument; ;) {
      const std::size_t comma = rest.find(',');
      const SkypeChatMember *member = member_named(trimmed(rest.substr(0, comma)), members);
      if (member == nullptr) break;
      kick.members.push_back(member->name);
      if (comma == std::string_view::npos) return kick;
      rest.remove_prefix(comma + 1);
    }
  }
  // "<member> [reason]": the longest run of words from the start that names
  // a member; the rest is the reason.
  for (std::size_t end = argument.size(); end != std::string_view::npos && end > 0;
       end = argument.rfind(' ', end - 1)) {
    const std::string_view who = trimmed(argument.substr(0, end));
    if (const SkypeChatMember *member = member_named(who, members))
      return SkypeKick{{member->name}, std::string(trimmed(argument.substr(end)))};
  }
  // Someone the member list does not show (yet): a Skype name as the first
  // word is Skype's to refuse, unless it is a name shown for members.
  const std::size_t space = argument.find(' ');
  const std::string first(argument.substr(0, space));
  const auto shown_for_someone = [&members](const std::string &name) {
    for (const SkypeChatMember &member : members)
      for (const std::string &shown : member.shown)
        if (shown == name) return true;
    return false;
  };
  if (first.find(',') == std::string::npos && !shown_for_someone(first) &&
      skype_is_valid_name(first.c_str()))
    return SkypeKick{{first}, space == std::string_view::npos ? "" : std::string(trimmed(argument.substr(space)))};
  return std::nullopt;
}
