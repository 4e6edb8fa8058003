// Incoming instant and chat messages, and chat properties.
//
// A chat message costs one wave of property queries (all sent before any
// reply is awaited); a chat seen for the first time one more. The seen mark
// goes out without waiting: its answer is a notification this handler
// ignores ("CHATMESSAGE <id> STATUS READ").
#include "events/message_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "events/event_hooks.h"
#include "events/skype_events.h"

#include <server.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace {

// The libpurple id of the next chat conversation opened for an incoming message.
int chat_count = 0;

// Messages handled lately, so that a message reported twice (a missed message
// also announced live) is shown once, and an edit finds where it was shown.
struct HandledMessage {
  std::string chat_name;
  std::string author;
  bool sent = false;   // the user's own
  bool emote = false;
  bool shown = false;  // a text that was put into a conversation
};
constexpr std::size_t kRememberedMessages = 4096;
// Heap objects that are never destroyed: hosts unload and exit in any order.
std::unordered_map<std::string, HandledMessage> &handled_messages =
    *new std::unordered_map<std::string, HandledMessage>;
std::deque<std::string> &handled_order = *new std::deque<std::string>;

void remember(const char *id, HandledMessage message) {
  if (handled_messages.count(id) == 0) {
    handled_order.emplace_back(id);
    if (handled_order.size() > kRememberedMessages) {
      handled_messages.erase(handled_order.front());
      handled_order.pop_front();
    }
  }
  handled_messages[id] = std::move(message);
}

const HandledMessage *handled(const char *id) {
  const auto found = handled_messages.find(id);
  return found == handled_messages.end() ? nullptr : &found->second;
}

// An absent name equals no name.
bool same_name(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool is_one_of(const char *word, std::initializer_list<const char *> words) {
  for (const char *candidate : words)
    if (same_name(word, candidate)) return true;
  return false;
}

// Several properties of one object, all asked before any reply is awaited.
template <std::size_t N>
std::array<GCharPtr, N> query_wave(const char *object, const char *id,
                                   const std::array<const char *, N> &properties) {
  std::array<std::uint32_t, N> numbers{};
  for (std::size_t i = 0; i < N; ++i)
    numbers[i] = skype_get_property_start(object, id, properties[i]);
  std::array<GCharPtr, N> values;
  for (std::size_t i = 0; i < N; ++i)
    values[i].reset(skype_get_property_finish(numbers[i], object, id, properties[i]));
  return values;
}

GCharPtr query(const char *object, const char *id, const char *property) {
  return GCharPtr(skype_get_property(object, id, property));
}

time_t message_time(const char *timestamp) {
  const time_t when = skype_parse_timestamp(timestamp != nullptr ? timestamp : "");
  return when != 0 ? when : time(nullptr);
}

GCharPtr markup_of(const char *text) { return GCharPtr(skype_strdup_withhtml(text)); }

// Names separated by single spaces; empty entries dropped.
template <typename Visit>
void for_each_name(const char *list, Visit visit) {
  GStrvPtr names(g_strsplit(list != nullptr ? list : "", " ", -1));
  for (gchar **name = names.get(); *name != nullptr; ++name)
    if (**name != '\0') visit(*name);
}

// The other member of a two-person chat: the first member, or the second
// when the first is the user. NULL when the list names nobody else.
GCharPtr dialog_partner(const char *members, const char *me) {
  GCharPtr first, second;
  for_each_name(members, [&](const char *name) {
    if (!first) first.reset(g_strdup(name));
    else if (!second) second.reset(g_strdup(name));
  });
  if (same_name(first.get(), me)) return second;
  return first;
}

PurpleConvChat *as_chat(PurpleConversation *conv) {
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) return nullptr;
  return PURPLE_CONV_CHAT(conv);
}

// The chat's members as they are when it opens: not announced as arrivals.
void add_members_quietly(PurpleConvChat *chat, const char *members) {
  GStrvPtr names(g_strsplit(members != nullptr ? members : "", " ", -1));
  GList *users = nullptr;
  GList *flags = nullptr;
  for (gchar **name = names.get(); *name != nullptr; ++name) {
    if (**name == '\0') continue;
    users = g_list_prepend(users, *name);
    flags = g_list_prepend(flags, GINT_TO_POINTER(PURPLE_CBFLAGS_NONE));
  }
  users = g_list_reverse(users);
  if (users != nullptr) purple_conv_chat_add_users(chat, users, nullptr, flags, FALSE);
  g_list_free(users);
  g_list_free(flags);
}

PurpleConversation *open_dialog(const SkypeNotification &n, const char *chat_name,
                                const char *members) {
  GCharPtr partner = dialog_partner(members, n.my_username);
  if (!partner) return nullptr;
  PurpleConversation *conv =
      purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, partner.get(), n.this_account);
  // Without a conversation serv_got_im opens one; the next message ties it.
  skype_event_hooks().conversation_set_chat_name(conv, chat_name);
  return conv;
}

PurpleConversation *open_group_chat(const SkypeNotification &n, const char *chat_name,
                                    const char *members, const char *topic) {
  PurpleConversation *conv = serv_got_joined_chat(n.gc, chat_count++, chat_name);
  PurpleConvChat *chat = as_chat(conv);
  if (chat == nullptr) return nullptr;
  add_members_quietly(chat, members);
  purple_conv_chat_set_topic(chat, purple_account_get_username(n.this_account), topic);
  skype_debug_info("skype", "set topic to: %s\n", topic);
  skype_event_hooks().conversation_set_chat_name(conv, chat_name);
  return conv;
}

// The conversation of a chat, opened when it has none. NULL when none can be
// had: the message is then shown as one without a conversation.
PurpleConversation *conversation_for(const SkypeNotification &n, const char *chat_name) {
  if (!skype_is_valid_name(chat_name)) return nullptr;
  if (PurpleConversation *conv = skype_find_chat_conversation(chat_name)) return conv;
  auto chat = query_wave<3>("CHAT", chat_name, {"STATUS", "MEMBERS", "TOPIC"});
  if (skype_client_unresponsive()) return nullptr;
  if (is_one_of(chat[0].get(), {"DIALOG", "LEGACY_DIALOG"}))
    return open_dialog(n, chat_name, chat[1].get());
  return open_group_chat(n, chat_name, chat[1].get(), chat[2].get());
}

// What one chat message says, as the first wave of queries learned it.
struct ChatMessage {
  const char *id;
  bool sent;
  GCharPtr type, chat_name, body, author, timestamp;
};

void show_text(const SkypeNotification &n, PurpleConversation *conv, ChatMessage &m) {
  const bool emote = same_name(m.type.get(), "EMOTED");
  GCharPtr text(emote ? g_strdup_printf("/me %s", m.body.get()) : g_strdup(m.body.get()));
  GCharPtr markup = markup_of(text.get());
  const time_t when = message_time(m.timestamp.get());
  bool shown = false;
  if (PurpleConvChat *chat = as_chat(conv)) {
    serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), m.author.get(),
                     m.sent ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_RECV, markup.get(), when);
    shown = true;
  } else if (m.author.get()[0] != '\0' && !same_name(m.author.get(), n.my_username)) {
    serv_got_im(n.gc, m.author.get(), markup.get(), PURPLE_MESSAGE_RECV, when);
    shown = true;
  }
  remember(m.id, HandledMessage{m.chat_name.get(), m.author.get(), m.sent, emote, shown});
}

void change_topic(const SkypeNotification &n, PurpleConvChat *chat, ChatMessage &m) {
  const char *topic = m.body.get();
  skype_debug_info("skype", "Topic changed: %s\n", topic);
  purple_conv_chat_set_topic(chat, nullptr, topic);
  // The user's own change was shown when it was made (skype_set_chat_topic).
  if (m.sent) return;
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"), m.author.get(), topic));
  serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), m.author.get(), PURPLE_MESSAGE_SYSTEM,
                   markup_of(line.get()).get(), time(nullptr));
}

void add_members(PurpleConvChat *chat, ChatMessage &m) {
  GCharPtr users = query("CHATMESSAGE", m.id, "USERS");
  skype_debug_info("skype", "Friends added: %s\n", users.get());
  for_each_name(users.get(), [&](const char *name) {
    if (!purple_conv_chat_find_user(chat, name))
      purple_conv_chat_add_user(chat, name, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  });
}

void remove_member(PurpleConvChat *chat, const char *name, const char *reason) {
  if (purple_conv_chat_find_user(chat, name)) purple_conv_chat_remove_user(chat, name, reason);
}

void member_left(const SkypeNotification &n, PurpleConvChat *chat, ChatMessage &m) {
  const char *who = m.author.get();
  if (same_name(who, n.my_username)) purple_conv_chat_left(chat);
  skype_debug_info("skype", "Friends left: %s\n", who);
  GCharPtr reason = query("CHATMESSAGE", m.id, "LEAVEREASON");
  remove_member(chat, who, reason.get());
}

void members_removed(PurpleConvChat *chat, ChatMessage &m) {
  GCharPtr users = query("CHATMESSAGE", m.id, "USERS");
  skype_debug_info("skype", "Friends kicked/banned: %s\n", users.get());
  for_each_name(users.get(), [&](const char *name) { remove_member(chat, name, m.type.get()); });
}

void act_on_type(const SkypeNotification &n, PurpleConversation *conv, ChatMessage &m) {
  const char *type = m.type.get();
  if (is_one_of(type, {"SAID", "TEXT", "EMOTED"})) {
    show_text(n, conv, m);
    return;
  }
  PurpleConvChat *chat = as_chat(conv);
  if (chat == nullptr) return;
  if (same_name(type, "SETTOPIC")) change_topic(n, chat, m);
  else if (same_name(type, "ADDEDMEMBERS")) add_members(chat, m);
  else if (same_name(type, "LEFT")) member_left(n, chat, m);
  else if (is_one_of(type, {"KICKED", "KICKBANNED"})) members_removed(chat, m);
}

// "CHATMESSAGE <id> BODY <text>" for a message already shown: its author
// edited it. Shown again, marked, where the first version went.
void show_edit(const SkypeNotification &n, const char *id, const char *body) {
  const HandledMessage *message = handled(id);
  if (message == nullptr || !message->shown) return;
  GCharPtr text(body[0] == '\0' ? g_strdup(_("(message deleted)"))
                                : g_strdup_printf(_("%s (edited)"), body));
  if (message->emote) text.reset(g_strdup_printf("/me %s", text.get()));
  GCharPtr markup = markup_of(text.get());
  PurpleConversation *conv = skype_find_chat_conversation(message->chat_name.c_str());
  if (PurpleConvChat *chat = as_chat(conv)) {
    serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), message->author.c_str(),
                     message->sent ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_RECV, markup.get(),
                     time(nullptr));
  } else if (!message->sent) {
    serv_got_im(n.gc, message->author.c_str(), markup.get(), PURPLE_MESSAGE_RECV, time(nullptr));
  }
}

// The partner of the user's own old-style message, from the chat name
// "<mark><first>/<mark><second>;<suffix>". NULL when a needed part is missing.
GCharPtr partner_from_chat_name(const char *chat_name, const char *me) {
  GStrvPtr parts(g_strsplit_set(chat_name != nullptr ? chat_name : "", "/;", 3));
  const auto member = [&](int index) -> const char * {
    for (int i = 0; i <= index; ++i)
      if (parts.get()[i] == nullptr) return nullptr;
    const char *part = parts.get()[index];
    return part[0] != '\0' && part[1] != '\0' ? part + 1 : nullptr;
  };
  const char *partner = member(0);
  if (same_name(partner, me)) partner = member(1);
  return GCharPtr(partner != nullptr ? g_strdup(partner) : nullptr);
}

gboolean handle_missed_message_cb(gpointer text) { return skype_handle_received_message(text); }

bool is_message_id(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (!g_ascii_isdigit(*p)) return false;
  return true;
}

}  // namespace

gint skype_find_chat(gconstpointer conv_pointer, gconstpointer chat_id) {
  auto *conv = static_cast<PurpleConversation *>(const_cast<gpointer>(conv_pointer));
  if (conv == nullptr || chat_id == nullptr) return -1;
  const char *name = skype_event_hooks().conversation_chat_name(conv);
  if (name == nullptr) return -1;
  return std::strcmp(name, static_cast<const char *>(chat_id));
}

PurpleConversation *skype_find_chat_conversation(const char *chat_name) {
  if (chat_name == nullptr) return nullptr;
  GList *found = g_list_find_custom(purple_get_conversations(), chat_name, skype_find_chat);
  return found != nullptr ? static_cast<PurpleConversation *>(found->data) : nullptr;
}

time_t skype_parse_timestamp(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && g_ascii_isspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && g_ascii_isdigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > G_MAXINT) return 0;  // not a time this side of 2038 reads as an int
  }
  return static_cast<time_t>(negative ? -value : value);
}

void skype_request_missed_messages() { skype_send_message_nowait("SEARCH MISSEDCHATMESSAGES"); }

void skype_handle_message_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.gc == nullptr) return;
  const char *id = n.parts[1];
  const char *status = n.parts[3];
  if (same_name(status, "SENT")) {
    skype_send_message_nowait("SET MESSAGE %s SEEN", id);
    return;
  }
  if (!same_name(status, "RECEIVED")) return;
  auto m = query_wave<4>("MESSAGE", id, {"TYPE", "PARTNER_HANDLE", "BODY", "TIMESTAMP"});
  if (skype_client_unresponsive()) return;
  const char *type = m[0].get();
  if (!is_one_of(type, {"TEXT", "AUTHREQUEST"})) return;
  if (same_name(type, "TEXT")) {
    const char *partner = m[1].get();
    GCharPtr markup = markup_of(m[2].get());
    const time_t when = message_time(m[3].get());
    if (same_name(partner, n.my_username)) {
      GCharPtr chat_name = query("CHATMESSAGE", id, "CHATNAME");
      if (GCharPtr other = partner_from_chat_name(chat_name.get(), n.my_username))
        serv_got_im(n.gc, other.get(), markup.get(), PURPLE_MESSAGE_SEND, when);
    } else if (partner[0] != '\0') {
      serv_got_im(n.gc, partner, markup.get(), PURPLE_MESSAGE_RECV, when);
    }
  }
  skype_send_message_nowait("SET MESSAGE %s SEEN", id);
}

void skype_handle_chatmessage_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.gc == nullptr) return;
  const char *id = n.parts[1];
  if (same_name(n.parts[2], "BODY")) {
    show_edit(n, id, n.parts[3]);
    return;
  }
  const char *status = n.parts[3];
  if (!is_one_of(status, {"RECEIVED", "SENT"}) || handled(id) != nullptr) return;
  auto wave = query_wave<5>("CHATMESSAGE", id, {"TYPE", "CHATNAME", "BODY", "FROM_HANDLE", "TIMESTAMP"});
  if (skype_client_unresponsive()) return;
  ChatMessage m{id, same_name(status, "SENT"), std::move(wave[0]), std::move(wave[1]),
                std::move(wave[2]), std::move(wave[3]), std::move(wave[4])};
  PurpleConversation *conv = conversation_for(n, m.chat_name.get());
  if (skype_client_unresponsive()) return;
  if (handled(id) == nullptr) remember(id, HandledMessage{m.chat_name.get(), m.author.get(), m.sent});
  act_on_type(n, conv, m);
  skype_send_message_nowait("SET CHATMESSAGE %s SEEN", id);
}

void skype_handle_chat_event(const SkypeNotification &n) {
  if (n.part_count < 4) return;
  PurpleConversation *conv = skype_find_chat_conversation(n.parts[1]);
  if (as_chat(conv) == nullptr) return;
  const char *property = n.parts[2];
  const char *value = n.parts[3];
  if (same_name(property, "MEMBERS")) {
    for_each_name(value, [](const char *name) { skype_debug_info("skype", "Buddy in chat: %s\n", name); });
  } else if (same_name(property, "FRIENDLYNAME")) {
    purple_conversation_set_title(conv, value[0] != '\0' ? value : n.parts[1]);
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_TITLE);
  }
}

void skype_handle_chatmessages_event(const SkypeNotification &n) {
  // "CHATMESSAGES 1, 2, 3": the ids after the object word, in arrival order.
  std::string ids;
  for (int i = 1; i < n.part_count; ++i) (ids += n.parts[i]) += ' ';
  GStrvPtr list = skype_split_list(ids);
  for (gchar **id = list.get(); *id != nullptr; ++id) {
    if (!is_message_id(*id)) continue;
    // One message per main-loop turn: the host stays responsive.
    purple_timeout_add(0, handle_missed_message_cb,
                       g_strdup_printf("CHATMESSAGE %s STATUS RECEIVED", *id));
  }
}
