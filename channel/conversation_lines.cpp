// SPDX-License-Identifier: GPL-2.0-or-later
// Lines of the plugin's own in a conversation, as each host shows them.
#include "channel/conversation_lines.h"

#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"

#include <core.h>
#include <notify.h>

#include <ctime>

namespace {

// The speaker of the plugin's lines in a bitlbee channel: no Skype user can
// be called so (Skype names are longer), so it is nobody in the chat.
constexpr const char *kBitlbeeSpeaker = "skype";

}  // namespace

bool skype_host_is_bitlbee() { return g_strcmp0(purple_core_get_ui(), "BitlBee") == 0; }

void skype_write_line(PurpleConversation *conv, SkypeLine kind, const char *text) {
  if (conv == nullptr || text == nullptr) return;
  GCharPtr markup(skype_strdup_withhtml(text));
  const PurpleMessageFlags flags =
      kind == SkypeLine::Error ? PURPLE_MESSAGE_ERROR : PURPLE_MESSAGE_SYSTEM;
  if (!skype_host_is_bitlbee()) {
    purple_conversation_write(conv, nullptr, markup.get(), flags, time(nullptr));
    return;
  }
  // bitlbee drops what purple_conversation_write writes, unless the user sent it.
  if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT) {
    purple_conv_chat_write(PURPLE_CONV_CHAT(conv), kBitlbeeSpeaker, markup.get(), flags,
                           time(nullptr));
    return;
  }
  // A line from anyone but the contact would land in the control channel
  // anyway, from a stranger: a notice there names the contact instead.
  PurpleConnection *gc = purple_conversation_get_gc(conv);
  if (gc == nullptr) return;
  purple_notify_message(gc, kind == SkypeLine::Error ? PURPLE_NOTIFY_MSG_ERROR : PURPLE_NOTIFY_MSG_INFO,
                        purple_conversation_get_title(conv), text, nullptr, nullptr, nullptr);
}

PurpleConversation *skype_dialog_with(PurpleAccount *account, const char *who) {
  if (account == nullptr || who == nullptr || *who == '\0') return nullptr;
  PurpleConversation *conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who, account);
  return conv != nullptr ? conv : purple_conversation_new(PURPLE_CONV_TYPE_IM, account, who);
}
