// SPDX-License-Identifier: GPL-2.0-or-later
// The chat commands "leave", "topic", "kick" and "kickban".
#pragma once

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
