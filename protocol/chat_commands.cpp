// The chat commands. Group chats are not supported yet, so every command
// fails with a note saying so.
#include "protocol/chat_commands.h"

#include "protocol/i18n.h"

namespace {

PurpleCmdRet not_supported_yet(gchar **error) {
  if (error != nullptr) *error = g_strdup(_("Group chats are not supported yet"));
  return PURPLE_CMD_RET_FAILED;
}

}  // namespace

PurpleCmdRet skype_cmd_leave(PurpleConversation *, const gchar *, gchar **, gchar **error, void *) {
  return not_supported_yet(error);
}

PurpleCmdRet skype_cmd_topic(PurpleConversation *, const gchar *, gchar **, gchar **error, void *) {
  return not_supported_yet(error);
}

PurpleCmdRet skype_cmd_kick(PurpleConversation *, const gchar *, gchar **, gchar **error, void *) {
  return not_supported_yet(error);
}

PurpleCmdRet skype_cmd_kickban(PurpleConversation *, const gchar *, gchar **, gchar **error,
                               void *) {
  return not_supported_yet(error);
}
