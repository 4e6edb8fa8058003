// One-to-one conversations. Skype has no message to a user as such: every
// message belongs to a chat, so a conversation is tied to a Skype chat
// (see protocol/chats.h), created the first time the user writes.
#include "protocol/conversations.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "protocol/chats.h"

#include <account.h>
#include <util.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned int kTypingRepeatSeconds = 4;
// libpurple tells the user "Unable to send message." for a result below 0.
constexpr int kNotSent = -1;

// The chat to write to: the conversation's own, else a new one, which an
// open conversation keeps for later messages. NULL when the client gave none.
GCharPtr chat_for(PurpleConnection *gc, const char *who) {
  PurpleConversation *conv = purple_find_conversation_with_account(
      PURPLE_CONV_TYPE_IM, who, purple_connection_get_account(gc));
  if (const char *name = skype_conversation_command_chat_name(conv)) return GCharPtr(g_strdup(name));
  GCharPtr created(skype_create_chat(who));
  if (created && conv != nullptr) skype_conversation_set_chat_name(conv, created.get());
  return created;
}

// Stream numbers are decimal; anything else in the setting is not used.
bool is_stream_number(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (!g_ascii_isdigit(*p)) return false;
  return true;
}

}  // namespace

const char *skype_typing_state_word(PurpleTypingState state) {
  switch (state) {
    case PURPLE_NOT_TYPING: return "PURPLE_NOT_TYPING";
    case PURPLE_TYPING: return "PURPLE_TYPING";
    case PURPLE_TYPED: return "PURPLE_TYPED";
  }
  return nullptr;
}

int skype_send_im(PurpleConnection *gc, const char *who, const char *message, PurpleMessageFlags) {
  if (gc == nullptr) return -ENOTCONN;
  if (!skype_is_valid_name(who)) return kNotSent;
  GCharPtr text(purple_markup_strip_html(message != nullptr ? message : ""));
  if (text.get()[0] == '\0') return 0;
  GCharPtr chat = chat_for(gc, who);
  if (!chat) return kNotSent;
  // The whole text is the one argument of a fixed format: one command.
  skype_send_message_nowait("CHATMESSAGE %s %s", chat.get(), text.get());
  return 1;
}

unsigned int skype_send_typing(PurpleConnection *gc, const char *name, PurpleTypingState state) {
  const char *word = skype_typing_state_word(state);
  if (gc == nullptr || word == nullptr || !skype_is_valid_name(name)) return kTypingRepeatSeconds;
  skype_send_message_nowait("CREATE APPLICATION libpurple_typing");
  skype_send_message_nowait("ALTER APPLICATION libpurple_typing CONNECT %s", name);
  GCharPtr setting(g_strconcat("stream-", name, nullptr));
  const char *stream =
      purple_account_get_string(purple_connection_get_account(gc), setting.get(), "1");
  if (!is_stream_number(stream)) stream = "1";
  skype_send_message_nowait("ALTER APPLICATION libpurple_typing DATAGRAM %s:%s %s", name, stream,
                            word);
  return kTypingRepeatSeconds;
}
