// One-to-one conversations. Skype has no message to a user as such: every
// message belongs to a chat, so a conversation is tied to a Skype chat
// (see protocol/chats.h), created the first time the user writes.
#include "protocol/conversations.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "protocol/chats.h"

#include <account.h>
#include <util.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned int kTypingRepeatSeconds = 4;
// libpurple tells the user "Unable to send message." for a result below 0.
constexpr int kNotSent = -1;

// Texts the user wrote to a contact while the chat for them is being
// created, in order, by connection and contact. Heap object that is never
// destroyed: hosts unload and exit in any order.
std::unordered_map<std::string, std::vector<std::string>> &waiting_texts =
    *new std::unordered_map<std::string, std::vector<std::string>>;

std::string dialog_key(PurpleConnection *gc, const std::string &who) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(gc)) + ' ' + who;
}

PurpleConversation *dialog_with(PurpleConnection *gc, const char *who) {
  return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who,
                                               purple_connection_get_account(gc));
}

// The chat for the contact exists (or Skype made none): what waited for it
// goes out, or stands in the conversation as not sent.
void dialog_created(PurpleConnection *gc, const std::string &who, const char *chat_name,
                    const SkypeReply &reply) {
  auto waiting = waiting_texts.find(dialog_key(gc, who));
  if (waiting == waiting_texts.end()) return;
  const std::vector<std::string> texts = std::move(waiting->second);
  waiting_texts.erase(waiting);
  PurpleConversation *conv = dialog_with(gc, who.c_str());
  if (chat_name != nullptr) {
    if (conv != nullptr) skype_conversation_set_chat_name(conv, chat_name);
    for (const std::string &text : texts) skype_send_chat_message(gc, chat_name, text.c_str());
    return;
  }
  if (conv == nullptr) return skype_notify_chat_not_started(gc, reply);
  const std::string reason = skype_chat_not_created_reason(reply);
  for (const std::string &text : texts) skype_write_not_sent(conv, text.c_str(), reason.c_str());
}

// Sends into the conversation's chat, or creates one first; the text waits
// for it. False when no chat can be asked for.
bool send_to_dialog(PurpleConnection *gc, const char *who, const char *text) {
  if (const char *name = skype_conversation_command_chat_name(dialog_with(gc, who))) {
    skype_send_chat_message(gc, name, text);
    return true;
  }
  if (dialog_with(gc, who) == nullptr) {
    // Nothing keeps the chat: every message asks for one.
    return skype_create_chat(gc, who, [gc, text = std::string(text)](const char *chat_name,
                                                                      const SkypeReply &reply) {
      if (chat_name != nullptr) skype_send_chat_message(gc, chat_name, text.c_str());
      else skype_notify_chat_not_started(gc, reply);
    });
  }
  const std::string key = dialog_key(gc, who);
  auto waiting = waiting_texts.find(key);
  if (waiting != waiting_texts.end()) {  // the chat is on its way
    waiting->second.emplace_back(text);
    return true;
  }
  waiting_texts[key].emplace_back(text);
  const bool asked = skype_create_chat(
      gc, who, [gc, contact = std::string(who)](const char *chat_name, const SkypeReply &reply) {
        dialog_created(gc, contact, chat_name, reply);
      });
  if (!asked) waiting_texts.erase(key);
  return asked;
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
  GCharPtr text(skype_outgoing_text(message));
  if (text.get()[0] == '\0') return 0;
  return send_to_dialog(gc, who, text.get()) ? 1 : kNotSent;
}

void skype_forget_waiting_texts(PurpleConnection *gc) {
  const std::string prefix = dialog_key(gc, "");
  for (auto entry = waiting_texts.begin(); entry != waiting_texts.end();) {
    if (entry->first.compare(0, prefix.size(), prefix) == 0)
      entry = waiting_texts.erase(entry);
    else
      ++entry;
  }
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
