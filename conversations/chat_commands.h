// SPDX-License-Identifier: GPL-2.0-or-later
// The chat commands "leave", "topic", "kick" and "kickban".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cmds.h>
#include <conversation.h>

PurpleCmdRet skype_cmd_leave(PurpleConversation *conv, const gchar *cmd, gchar **args,
                             gchar **error, void *data);
PurpleCmdRet skype_cmd_topic(PurpleConversation *conv, const gchar *cmd, gchar **args,
                             gchar **error, void *data);
PurpleCmdRet skype_cmd_kick(PurpleConversation *conv, const gchar *cmd, gchar **args,
                            gchar **error, void *data);
PurpleCmdRet skype_cmd_kickban(PurpleConversation *conv, const gchar *cmd, gchar **args,
                               gchar **error, void *data);

// A member of a chat: the Skype name and the names the conversation shows
// for it (the member list's alias, the buddy's alias).
struct SkypeChatMember {
  std::string name;
  std::vector<std::string> shown;
};

// What "/kick" and "/kickban" remove: the Skype names, and the reason to say
// in the chat ("" for none).
struct SkypeKick {
  std::vector<std::string> members;
  std::string reason;
};

// Reads the argument of "/kick <member> [reason]" as libpurple's protocols
// take it: the member named by Skype name or by a name the conversation
// shows (the longest such run of words from the start), the rest the
// reason. "a, b" kicks several when each part names a member. A first word
// that names no member shown but is a Skype name is taken as the member
// (Skype refuses it if it is none). Nothing when no member is named.
std::optional<SkypeKick> skype_parse_kick(std::string_view argument,
                                          const std::vector<SkypeChatMember> &members);
