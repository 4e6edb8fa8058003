// SPDX-License-Identifier: GPL-2.0-or-later
// One-to-one conversations. Skype has no message to a user as such: every
// message belongs to a chat, so a conversation is tied to a Skype chat
// (see conversations/chats.h), created the first time the user writes.
#include "conversations/conversations.h"

#include "channel/contacts_parsing.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "conversations/chats.h"

#include <account.h>
#include <util.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// libpurple tells the user "Unable to send message." for a result below 0.
constexpr int kNotSent = -1;

}  // namespace

// Texts the user wrote to a contact while the chat for them is being
// created, in order, by contact: a part of the account's session, so they
// are forgotten when the connection closes.
struct SkypeWaitingTexts {
  std::unordered_map<std::string, std::vector<std::string>> by_contact;
};

namespace {

SkypeWaitingTexts *waiting_texts_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  return session != nullptr ? &session->waiting_texts.make() : nullptr;
}

PurpleConversation *dialog_with(PurpleConnection *gc, const char *who) {
  return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who,
                                               purple_connection_get_account(gc));
}

// The chat for the contact exists (or Skype made none): what waited for it
// goes out, or stands in the conversation as not sent.
void dialog_created(PurpleConnection *gc, const std::string &who, const char *chat_name,
                    const SkypeReply &reply) {
  SkypeWaitingTexts *waiting_texts = waiting_texts_of(gc);
  if (waiting_texts == nullptr) return;
  auto waiting = waiting_texts->by_contact.find(who);
  if (waiting == waiting_texts->by_contact.end()) return;
  const std::vector<std::string> texts = std::move(waiting->second);
  waiting_texts->by_contact.erase(waiting);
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
  SkypeWaitingTexts *waiting_texts = waiting_texts_of(gc);
  if (waiting_texts == nullptr) return false;
  auto &texts = waiting_texts->by_contact;
  auto waiting = texts.find(who);
  if (waiting != texts.end()) {  // the chat is on its way
    waiting->second.emplace_back(text);
    return true;
  }
  texts[who].emplace_back(text);
  const bool asked = skype_create_chat(
      gc, who, [gc, contact = std::string(who)](const char *chat_name, const SkypeReply &reply) {
        dialog_created(gc, contact, chat_name, reply);
      });
  if (!asked) texts.erase(who);
  return asked;
}

}  // namespace

int skype_send_im(PurpleConnection *gc, const char *who, const char *message, PurpleMessageFlags) {
  if (gc == nullptr) return -ENOTCONN;
  if (!skype_is_valid_name(who)) return kNotSent;
  GCharPtr text(skype_outgoing_text(message));
  if (text.get()[0] == '\0') return 0;
  return send_to_dialog(gc, who, text.get()) ? 1 : kNotSent;
}
