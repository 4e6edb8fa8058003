// SPDX-License-Identifier: GPL-2.0-or-later
// Incoming instant and chat messages, and chat properties.
//
// A chat message costs one wave of property queries, sent at once (a missed
// message's time stamp and chat are known from the wave that ordered them,
// which also finds, per chat, what the user wrote elsewhere meanwhile; a
// message the user wrote here is known and costs none); a chat asked about for the
// first time in the session one more, which also carries the query some
// types (members added, left, removed) need, else asked after it. Nothing
// waits for an answer: each answer reaches a callback on the main loop.
// The first waves of several messages are on
// their way together, but the messages are shown strictly in the order
// they were announced: each waits in its session's `SkypeMessagesInFlight` until
// those before it were shown (or given up), and only the oldest one takes
// its further steps.
// The seen mark is a request whose answer ("CHATMESSAGE <id> STATUS READ")
// nobody needs; a refusal of it is only logged. The user's own messages
// written here get none. Reports that a message is on its way (SENDING) or
// failed are read only while a message written here waits for Skype's
// confirmation (conversations/chats.h).
//
// A message is shown, remembered and marked seen only once every property
// it needs was read. One whose queries got no reply in time is read again
// as soon as the client answers again, three readings at most; one the
// client refused (or answered with the echo of another question) stays unseen
// in the client, which offers it again among the missed messages at the
// next login. Either way it is never shown half-read, nor twice.
#include "conversations/message_events.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "channel/identity.h"
#include "channel/notification.h"
#include "conversations/chats.h"

#include <server.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Messages handled lately, so that a message reported twice (a missed message
// also announced live) is shown once, and an edit finds where it was shown.
// Kept for the process rather than the session: the conversations they were
// shown in outlive a logout, so a message shown before a reconnect is not
// shown again after it, and its edit still finds its conversation.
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

// How far the queries for a message got; the worse of two is kept.
enum class Reading { complete, refused, unanswered };

void note_outcome(Reading &reading, Reading outcome) {
  if (outcome == Reading::unanswered) reading = Reading::unanswered;
  else if (outcome == Reading::refused && reading == Reading::complete) reading = Reading::refused;
}

// The value of "<object> <id> <property> <value>", the answer to a property
// query: refused when the client said "ERROR" or answered another question;
// unanswered after the time-out or when the client went away.
Reading read_value(const SkypeReply &reply, const std::string &echo, GCharPtr &value) {
  value.reset(g_strdup(""));
  if (reply.outcome == SkypeOutcome::TimedOut || reply.outcome == SkypeOutcome::ClientLost)
    return Reading::unanswered;
  if (!reply.ok()) return Reading::refused;
  const std::string_view text(reply.value);
  // An empty value is an answer: the echo alone, with or without its space.
  if (text == std::string_view(echo).substr(0, echo.size() - 1)) return Reading::complete;
  if (text.substr(0, echo.size()) != echo) return Reading::refused;
  value.reset(skype_strdup_view(text.substr(echo.size())));
  return Reading::complete;
}

using Values = std::vector<GCharPtr>;
using ValuesDone = std::function<void(Reading, Values &)>;
using Readings = std::vector<Reading>;
using EachDone = std::function<void(const Readings &, Values &)>;

// "<object> <id> <property>" for each query, all asked at once; `done` gets
// how each was read and the values, in the order asked, once every answer
// is known.
void read_each(PurpleConnection *gc, const std::vector<std::string> &queries, EachDone done) {
  std::vector<SkypeWaveCommand> commands;
  std::vector<std::string> echoes;
  for (const std::string &query : queries) {
    echoes.push_back(query + ' ');
    // Sent as plain commands: the answer's echo is checked here, so that an
    // answer to another question counts as refused, not as an empty value.
    commands.push_back({"GET " + query, false});
  }
  skype_request_wave(gc, commands,
                     [echoes = std::move(echoes), done = std::move(done)](
                         const std::vector<SkypeReply> &replies) {
                       Readings readings(replies.size());
                       Values values(replies.size());
                       for (std::size_t i = 0; i < replies.size(); ++i)
                         readings[i] = read_value(replies[i], echoes[i], values[i]);
                       done(readings, values);
                     });
}

// The worst of the readings [first, last).
Reading worst_of(const Readings &readings, std::size_t first, std::size_t last) {
  Reading reading = Reading::complete;
  for (std::size_t i = first; i < last && i < readings.size(); ++i) note_outcome(reading, readings[i]);
  return reading;
}

std::vector<std::string> property_queries(const char *object, const char *id,
                                          std::initializer_list<const char *> properties) {
  std::vector<std::string> queries;
  for (const char *property : properties) queries.push_back(std::string(object) + ' ' + id + ' ' + property);
  return queries;
}

// Several properties of one object, all asked at once; `done` gets them,
// in the order asked, once every answer is known.
void read_properties(PurpleConnection *gc, const char *object, const char *id,
                     std::initializer_list<const char *> properties, ValuesDone done) {
  read_each(gc, property_queries(object, id, properties),
            [done = std::move(done)](const Readings &readings, Values &values) {
              done(worst_of(readings, 0, readings.size()), values);
            });
}

// What people wrote, as it may be shown: no control characters but tabs and
// line feeds (a "\x01VERSION\x01" would be a CTCP request on IRC).
GCharPtr written_text(const GCharPtr &text) {
  return GCharPtr(skype_strip_message_controls(text_or_empty(text)));
}

// --- messages to read again ---------------------------------------------------

// How often a message is read in all before it is left to the next login's
// missed messages: a client that answers everything but one message must
// not cost the host a time-out after every sign of life.
constexpr int kMaxReadings = 3;
// How often a client that got silent is looked at for a sign of life.
constexpr guint kRereadPollMs = 200;

}  // namespace

// Notifications to handle again once the client answers ("CHATMESSAGE <id>
// STATUS RECEIVED"), in arrival order, and the readings so far per message:
// a part of the account's session, so that neither the list nor its timer
// outlives the connection it was made for.
struct SkypeUnreadMessages {
  PurpleConnection *gc = nullptr;
  std::deque<std::string> texts;
  std::unordered_map<std::string, int> readings;
  SkypeSessionTimer reread_timer;
};

namespace {

SkypeUnreadMessages *unread_messages_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return nullptr;
  SkypeUnreadMessages &unread = session->unread_messages.make();
  unread.gc = gc;
  return &unread;
}

// What the list of missed messages told of a message before it is read:
// its time stamp (which ordered it), its chat and, for one of the user's own,
// its type and author. None of it is asked again.
struct KnownBefore {
  bool missed = false;
  std::optional<std::string> timestamp, chat_name, type, author;
};

void enqueue_chat_message(const SkypeNotification &n, const char *id, const char *status,
                          KnownBefore before);

// Handles a message's notification again on a later turn of the main loop,
// as long as the connection's session lasts; a missed message with what is
// known of it already.
void handle_later(PurpleConnection *gc, std::string text, KnownBefore before = {}) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  skype_session_later(*session, 0, [gc, text = std::move(text), before = std::move(before)] {
    GStrvPtr parts(g_strsplit(text.c_str(), " ", 4));
    SkypeNotification n{};
    n.parts = parts.get();
    n.part_count = static_cast<int>(g_strv_length(parts.get()));
    n.command = n.part_count > 0 ? n.parts[0] : "";
    n.gc = gc;
    n.session = skype_session_of(gc);
    n.this_account = purple_connection_get_account(gc);
    n.my_username = skype_get_account_username(n.this_account);
    if (before.missed && n.part_count == 4) enqueue_chat_message(n, n.parts[1], n.parts[3], before);
    else if (n.command == "MESSAGE") skype_handle_message_event(n);
    else skype_handle_chatmessage_event(n);
  });
}

gboolean reread_when_client_answers_cb(gpointer part) {
  auto &unread = *static_cast<SkypeUnreadMessages *>(part);
  if (skype_client_unresponsive()) return TRUE;
  unread.reread_timer.clear();
  // One message per main-loop turn, as the missed messages at login.
  for (std::string &text : unread.texts) handle_later(unread.gc, std::move(text));
  unread.texts.clear();
  return FALSE;
}

std::string message_key(const char *object, const char *id) {
  return std::string(object) + ' ' + id;
}

// A message whose properties were not all read: not shown, not remembered,
// not marked seen. Read again when the client answers, if it did not refuse.
void leave_unread(const SkypeNotification &n, const char *object, const char *id,
                  const char *status, Reading reading) {
  SkypeUnreadMessages *unread = unread_messages_of(n.gc);
  if (unread == nullptr) return;
  const std::string key = message_key(object, id);
  if (reading == Reading::refused || ++unread->readings[key] >= kMaxReadings) {
    unread->readings.erase(key);
    skype_debug_info("skype", "%s %s could not be read; left for the missed messages\n", object, id);
    return;
  }
  skype_debug_info("skype", "%s %s could not be read; reading it again when the client answers\n",
                   object, id);
  const std::string text = key + " STATUS " + status;
  std::deque<std::string> &texts = unread->texts;
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  if (!unread->reread_timer.running())
    unread->reread_timer.start(kRereadPollMs, reread_when_client_answers_cb, unread);
}

// Done with the message, whichever way: its readings so far count no more.
void forget_readings(PurpleConnection *gc, const char *object, const char *id) {
  if (auto *unread = skype_session_find(&SkypeSession::unread_messages, skype_session_of(gc)))
    unread->readings.erase(message_key(object, id));
}

// --- chats asked about ------------------------------------------------------------

// The properties a chat's conversation opens with, in this order.
constexpr const char *kChatProperties[] = {"STATUS", "MEMBERS", "TOPIC", "FRIENDLYNAME"};
constexpr std::size_t kChatPropertyCount = sizeof kChatProperties / sizeof kChatProperties[0];
// A session meets few chats; past this many the oldest answers are dropped
// all at once and asked for again when needed.
constexpr std::size_t kKnownChats = 1024;

}  // namespace

// What the client said of the chats asked about in this session, kept
// current by its notifications ("CHAT <name> <property> <value>"): each
// chat is asked about once per session, whether its conversation stays
// open, is closed or opens again. A part of the session, so a later login
// asks anew.
struct SkypeKnownChats {
  std::unordered_map<std::string, std::vector<std::string>> properties;
  // A chat being asked about.
  struct Asking {
    bool changed = false;  // by a notification meanwhile: the answers may be older
    std::vector<ValuesDone> waiting;  // for the answers
  };
  std::unordered_map<std::string, Asking> asking;
};

namespace {

// "CHAT <name> <property>" for each of kChatProperties.
std::vector<std::string> chat_queries(const char *chat_name) {
  std::vector<std::string> queries;
  for (const char *property : kChatProperties)
    queries.push_back(std::string("CHAT ") + chat_name + ' ' + property);
  return queries;
}

SkypeKnownChats *known_chats_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  return session != nullptr ? &session->known_chats.make() : nullptr;
}

Values copy_of(const Values &values, std::size_t count) {
  Values copy;
  for (std::size_t i = 0; i < count && i < values.size(); ++i)
    copy.emplace_back(g_strdup(text_or_empty(values[i])));
  return copy;
}

// The chat's properties as the session knows them, or false.
bool known_chat(PurpleConnection *gc, const char *chat_name, Values &values) {
  SkypeKnownChats *chats = skype_session_find(&SkypeSession::known_chats, skype_session_of(gc));
  if (chats == nullptr || chat_name == nullptr) return false;
  const auto found = chats->properties.find(chat_name);
  if (found == chats->properties.end()) return false;
  values.clear();
  for (const std::string &value : found->second) values.emplace_back(g_strdup(value.c_str()));
  return true;
}

// When the chat is being asked about, `done` gets the answers (true);
// otherwise false, and the caller asks.
bool wait_for_chat(PurpleConnection *gc, const char *chat_name, ValuesDone done) {
  SkypeKnownChats *chats = skype_session_find(&SkypeSession::known_chats, skype_session_of(gc));
  if (chats == nullptr || chat_name == nullptr) return false;
  const auto asked = chats->asking.find(chat_name);
  if (asked == chats->asking.end()) return false;
  asked->second.waiting.push_back(std::move(done));
  return true;
}

void asking_about_chat(PurpleConnection *gc, const char *chat_name) {
  if (SkypeKnownChats *chats = known_chats_of(gc)) chats->asking[chat_name] = SkypeKnownChats::Asking{};
}

// The answers about the chat came (its properties first, in the order of
// kChatProperties): kept when all were read and no notification changed
// the chat meanwhile; those waiting for them get them.
void chat_answered(PurpleConnection *gc, const char *chat_name, Reading reading, const Values &values) {
  SkypeKnownChats *chats = skype_session_find(&SkypeSession::known_chats, skype_session_of(gc));
  if (chats == nullptr) return;
  SkypeKnownChats::Asking asking;
  const auto asked = chats->asking.find(chat_name);
  if (asked != chats->asking.end()) {
    asking = std::move(asked->second);
    chats->asking.erase(asked);
  }
  if (reading == Reading::complete && !asking.changed) {
    if (chats->properties.size() >= kKnownChats) chats->properties.clear();
    std::vector<std::string> &known = chats->properties[chat_name];
    known.clear();
    for (std::size_t i = 0; i < kChatPropertyCount; ++i) known.emplace_back(text_or_empty(values[i]));
  }
  for (ValuesDone &done : asking.waiting) {
    Values copy = copy_of(values, kChatPropertyCount);
    done(reading, copy);
  }
}

// A message's chat, when it has no conversation and is not known yet, is
// asked about as soon as the message's first wave names it, while earlier
// messages are still being shown: the chats of a burst are asked about
// together, not one after another.
void ask_about_chat_early(PurpleConnection *gc, const char *chat_name) {
  Values known;
  if (!skype_is_valid_name(chat_name) || skype_conversation_of_chat(purple_connection_get_account(gc), chat_name) != nullptr ||
      known_chat(gc, chat_name, known))
    return;
  SkypeKnownChats *chats = known_chats_of(gc);
  if (chats == nullptr || chats->asking.count(chat_name) != 0) return;
  asking_about_chat(gc, chat_name);
  read_each(gc, chat_queries(chat_name),
            [gc, name = std::string(chat_name)](const Readings &readings, Values &values) {
              chat_answered(gc, name.c_str(), worst_of(readings, 0, kChatPropertyCount), values);
            });
}

// "CHAT <name> <property> <value>": the session's knowledge follows it.
void chat_changed(PurpleConnection *gc, const char *chat_name, const char *property,
                  const char *value) {
  SkypeKnownChats *chats = skype_session_find(&SkypeSession::known_chats, skype_session_of(gc));
  if (chats == nullptr || chat_name == nullptr || property == nullptr) return;
  for (std::size_t i = 0; i < kChatPropertyCount; ++i) {
    if (std::strcmp(property, kChatProperties[i]) != 0) continue;
    const auto known = chats->properties.find(chat_name);
    if (known != chats->properties.end()) known->second[i] = value != nullptr ? value : "";
    const auto asked = chats->asking.find(chat_name);
    if (asked != chats->asking.end()) asked->second.changed = true;
    return;
  }
}

// --- names ---------------------------------------------------------------------

// Drops a name that no Skype user can have, with a debug line: such a name
// would reach libpurple as an author or member that does not exist.
bool believed_name(const char *name, const char *role, const char *id) {
  if (skype_is_skype_name(name)) return true;
  skype_debug_info("skype", "Dropping the %s of %s: not a Skype name\n", role, id);
  return false;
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

// The same, leaving out (with a debug line) names no Skype user can have.
template <typename Visit>
void for_each_member(const char *list, const char *id, Visit visit) {
  for_each_name(list, [&](const char *name) {
    if (believed_name(name, "member", id)) visit(name);
  });
}

// The other member of a two-person chat: the first member, or the second
// when the first is the user. NULL when the list names nobody else, or
// somebody no Skype user can be.
GCharPtr dialog_partner(const char *members, const char *me, const char *chat_name) {
  GCharPtr first, second;
  for_each_name(members, [&](const char *name) {
    if (!first) first.reset(g_strdup(name));
    else if (!second) second.reset(g_strdup(name));
  });
  GCharPtr partner = same_name(first.get(), me) ? std::move(second) : std::move(first);
  if (partner && !believed_name(partner.get(), "partner", chat_name)) return {};
  return partner;
}

PurpleConvChat *as_chat(PurpleConversation *conv) {
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) return nullptr;
  return PURPLE_CONV_CHAT(conv);
}

// Where the messages of a chat go: its conversation, or for a two-person
// chat without one the partner's (serv_got_im opens it). Neither when the
// chat cannot be placed: a group's message is never shown as a private one.
struct Place {
  PurpleConversation *conv = nullptr;
  bool dialog = false;
  Reading reading = Reading::complete;
  std::string partner;  // of a dialog without a conversation
};

Place open_dialog(const SkypeNotification &n, const char *chat_name, const char *members) {
  Place place;
  place.dialog = true;
  GCharPtr partner = dialog_partner(members, n.my_username, chat_name);
  if (!partner) return place;
  place.conv =
      purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, partner.get(), n.this_account);
  // Without a conversation serv_got_im opens one, which is tied then.
  skype_conversation_set_chat_name(place.conv, chat_name);
  if (place.conv == nullptr) place.partner = partner.get();
  return place;
}

// A group chat's conversation, opened with its members (those that can be
// Skype users), topic and friendly name; a chat the user has just joined
// takes the join's id.
Place open_group_chat(const SkypeNotification &n, const char *chat_name, const char *members,
                      const char *topic, const char *friendly_name) {
  Place place;
  std::string believed;
  for_each_member(members, chat_name, [&](const char *name) { (believed += name) += ' '; });
  int id = -1;
  if (!skype_take_join_id(n.gc, chat_name, id)) id = skype_next_chat_id();
  place.conv = skype_open_group_chat(n.gc, id, chat_name,
                                     SkypeChatState{believed.c_str(), topic, friendly_name});
  return place;
}

// The place of a chat's messages when it is known without asking the
// client: the conversation that shows the chat, or nowhere for a name no
// chat can have. False when the chat has to be asked about first.
bool known_place(const SkypeNotification &n, const char *chat_name, Place &place) {
  place = Place{};
  if (!skype_is_valid_name(chat_name)) return true;
  PurpleConversation *conv = skype_conversation_of_chat(n.this_account, chat_name);
  if (conv == nullptr) return false;
  // A chat conversation this connection has not joined (left at the last
  // logout and not joined again, as bitlbee leaves it) shows nothing that
  // libpurple is given for it: it is opened again.
  if (as_chat(conv) != nullptr && g_slist_find(n.gc->buddy_chats, conv) == nullptr) return false;
  place.conv = conv;
  place.dialog = as_chat(conv) == nullptr;
  return true;
}

// The chat's conversation opened from its properties (STATUS, MEMBERS,
// TOPIC, FRIENDLYNAME).
Place place_from_chat(const SkypeNotification &n, const char *chat_name, Reading reading,
                      Values &chat) {
  Place place;
  // Opened meanwhile (a join of the user's): that one shows the chat.
  if (known_place(n, chat_name, place)) return place;
  place.reading = reading;
  // Not answered: read again with the message once the client answers.
  if (reading == Reading::unanswered) return place;
  // What Skype refused to tell is not needed to show the message: a dialog
  // goes to its author's conversation, any other chat opens titled by its
  // name, and gets its members once Skype tells them.
  if (is_one_of(chat[0].get(), {"DIALOG", "LEGACY_DIALOG"}))
    return open_dialog(n, chat_name, chat[1].get());
  GCharPtr friendly_name(skype_strip_controls(text_or_empty(chat[3])));
  place = open_group_chat(n, chat_name, chat[1].get(), written_text(chat[2]).get(),
                          friendly_name.get());
  if (text_or_empty(chat[1])[0] == '\0') skype_note_undescribed_chat(n.gc, chat_name);
  return place;
}

// What one chat message says, as the first wave of queries learned it.
struct ChatMessage {
  const char *id;
  bool sent;
  GCharPtr type, chat_name, body, author, timestamp;
  bool shown = false;         // a text was put into a conversation
  bool written_here = false;  // libpurple showed it as the user sent it
  bool missed = false;        // among the missed messages at login
};

void show_text(const SkypeNotification &n, const Place &place, ChatMessage &m) {
  const bool emote = same_name(m.type.get(), "EMOTED");
  GCharPtr text(emote ? g_strdup_printf("/me %s", m.body.get()) : g_strdup(m.body.get()));
  GCharPtr markup = markup_of(text.get());
  const time_t when = message_time(m.timestamp.get());
  // The user's own, written here or elsewhere (another device, or here
  // before a restart), is shown as the user's.
  const bool own = m.sent || same_name(m.author.get(), n.my_username);
  PurpleMessageFlags flags = own ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_RECV;
  // The user's own among the missed messages come late from elsewhere: a
  // host that passes on the user's own messages only then (bitlbee) tells
  // them so.
  if (own && m.missed) flags = static_cast<PurpleMessageFlags>(flags | PURPLE_MESSAGE_DELAYED);
  if (PurpleConvChat *chat = as_chat(place.conv)) {
    serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), m.author.get(), flags, markup.get(), when);
    m.shown = true;
    return;
  }
  if (!place.dialog || (own && m.written_here)) return;
  if (own) {
    // Written as libpurple writes what the user sends: no incoming message
    // (serv_got_im would announce one).
    PurpleConversation *conv = place.conv;
    if (conv == nullptr && !place.partner.empty())
      conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, n.this_account, place.partner.c_str());
    if (conv == nullptr) return;
    purple_conv_im_write(PURPLE_CONV_IM(conv), nullptr, markup.get(), flags, when);
  } else {
    serv_got_im(n.gc, m.author.get(), markup.get(), flags, when);
  }
  m.shown = true;
  // The conversation serv_got_im opened shows the chat from now on.
  if (place.conv == nullptr && !place.partner.empty())
    skype_conversation_set_chat_name(purple_find_conversation_with_account(
                                         PURPLE_CONV_TYPE_IM, place.partner.c_str(), n.this_account),
                                     m.chat_name.get());
}

void change_topic(const SkypeNotification &n, PurpleConvChat *chat, ChatMessage &m) {
  const char *topic = m.body.get();
  skype_debug_info("skype", "Topic changed: %s\n", topic);
  purple_conv_chat_set_topic(chat, nullptr, topic);
  // A change the user made here was shown then (skype_set_chat_topic); one
  // made on another device is shown now.
  if (m.sent && skype_take_own_topic_change(n.gc, m.chat_name.get(), topic)) return;
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"),
                                skype_member_display_name(n.this_account, m.author.get()), topic));
  serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), m.author.get(), PURPLE_MESSAGE_SYSTEM,
                   markup_of(line.get()).get(), time(nullptr));
}

void add_members(PurpleConvChat *chat, const ChatMessage &m, const GCharPtr &users) {
  skype_debug_info("skype", "Friends added: %s\n", users.get());
  // Announced as arrivals: the members listed when the chat opened were not.
  for_each_member(users.get(), m.id, [&](const char *name) {
    if (!purple_conv_chat_find_user(chat, name))
      purple_conv_chat_add_user(chat, name, nullptr, PURPLE_CBFLAGS_NONE, TRUE);
  });
}

// Skype's reason for a member's leaving, in the user's words; NULL for
// leaving of one's own accord (libpurple then gives no reason). A reason
// this code does not know is shown as Skype gave it.
const char *leave_reason(const char *reason) {
  struct Reason {
    const char *word;
    const char *text;
  };
  static const Reason kReasons[] = {
      {"USER_NOT_FOUND", N_("no such Skype user")},
      {"USER_INCAPABLE", N_("their Skype cannot take part in chats")},
      {"ADDER_MUST_BE_FRIEND", N_("only a contact of theirs can add them")},
      {"ADDED_MUST_BE_AUTHORIZED", N_("they have not authorised the member who added them")},
  };
  if (reason == nullptr || reason[0] == '\0' || same_name(reason, "UNSUBSCRIBE")) return nullptr;
  for (const Reason &known : kReasons)
    if (same_name(reason, known.word)) return _(known.text);
  return reason;
}

void remove_member(PurpleConvChat *chat, const char *name, const char *reason) {
  if (purple_conv_chat_find_user(chat, name)) purple_conv_chat_remove_user(chat, name, reason);
}

// The user is out of the chat: a line saying why, no members, no input.
void mark_left(PurpleConvChat *chat, const char *line) {
  PurpleConversation *conv = purple_conv_chat_get_conversation(chat);
  GCharPtr markup = markup_of(line);
  purple_conversation_write(conv, nullptr, markup.get(), PURPLE_MESSAGE_SYSTEM, time(nullptr));
  purple_conv_chat_clear_users(chat);
  purple_conv_chat_left(chat);
}

void member_left(const SkypeNotification &n, PurpleConvChat *chat, const ChatMessage &m,
                 const GCharPtr &reason) {
  const char *who = m.author.get();
  skype_debug_info("skype", "Friends left: %s\n", who);
  GCharPtr written = written_text(reason);
  const char *shown_reason = leave_reason(written.get());
  if (!same_name(who, n.my_username)) {
    remove_member(chat, who, shown_reason);
    return;
  }
  GCharPtr line(shown_reason != nullptr ? g_strdup_printf(_("You left the chat (%s)."), shown_reason)
                                        : g_strdup(_("You left the chat.")));
  mark_left(chat, line.get());
}

void members_removed(const SkypeNotification &n, PurpleConvChat *chat, const ChatMessage &m,
                     const GCharPtr &users) {
  skype_debug_info("skype", "Friends kicked/banned: %s\n", users.get());
  const bool ban = same_name(m.type.get(), "KICKBANNED");
  const char *by = skype_member_display_name(n.this_account, m.author.get());
  GCharPtr reason(g_strdup_printf(ban ? _("kicked and banned by %s") : _("kicked by %s"), by));
  bool user_removed = false;
  for_each_member(users.get(), m.id, [&](const char *name) {
    if (same_name(name, n.my_username)) user_removed = true;
    else remove_member(chat, name, reason.get());
  });
  if (!user_removed) return;
  GCharPtr line(g_strdup_printf(ban ? _("%s kicked you from the chat and banned you.")
                                    : _("%s kicked you from the chat."),
                                by));
  mark_left(chat, line.get());
}

// The query a type needs before the chat can follow it ("USERS" of an
// addition or removal, "LEAVEREASON" of a leaving); NULL when none.
const char *follow_up_property(const char *type) {
  if (is_one_of(type, {"ADDEDMEMBERS", "KICKED", "KICKBANNED"})) return "USERS";
  if (same_name(type, "LEFT")) return "LEAVEREASON";
  return nullptr;
}

// What the message's type calls for, once the follow-up query's answer
// (`value`, when the type needs one) is known.
void act_on_type(const SkypeNotification &n, const Place &place, ChatMessage &m,
                 const GCharPtr &value) {
  const char *type = m.type.get();
  if (!is_one_of(type, {"SAID", "TEXT", "EMOTED", "SETTOPIC", "ADDEDMEMBERS", "LEFT", "KICKED",
                        "KICKBANNED"})) {
    skype_debug_info("skype", "Chat message %s of type %s is not shown\n", m.id, type);
    return;
  }
  if (is_one_of(type, {"SAID", "TEXT", "EMOTED"})) return show_text(n, place, m);
  PurpleConvChat *chat = as_chat(place.conv);
  if (chat == nullptr) return;
  if (same_name(type, "SETTOPIC")) change_topic(n, chat, m);
  else if (same_name(type, "ADDEDMEMBERS")) add_members(chat, m, value);
  else if (same_name(type, "LEFT")) member_left(n, chat, m, value);
  else if (is_one_of(type, {"KICKED", "KICKBANNED"})) members_removed(n, chat, m, value);
}

// "CHATMESSAGE <id> BODY <text>" for a message already shown: its author
// edited it. Shown again, marked, where the first version went.
void show_edit(const SkypeNotification &n, const char *id, const char *edited) {
  const HandledMessage *message = handled(id);
  if (message == nullptr || !message->shown) return;
  GCharPtr body(skype_strip_message_controls(edited));
  GCharPtr text(body.get()[0] == '\0' ? g_strdup(_("(message deleted)"))
                                      : g_strdup_printf(_("%s (edited)"), body.get()));
  if (message->emote) text.reset(g_strdup_printf("/me %s", text.get()));
  GCharPtr markup = markup_of(text.get());
  PurpleConversation *conv = skype_conversation_of_chat(n.this_account, message->chat_name);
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

bool is_message_id(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (!g_ascii_isdigit(*p)) return false;
  return true;
}

// --- messages in flight --------------------------------------------------------

// A message announced and not yet shown or given up: its first wave's
// answers once they came, then what its further steps learned.
struct InFlight {
  SkypeMessagesInFlight *queue = nullptr;  // which holds it
  std::uint64_t serial = 0;
  bool chat_message = true;  // "CHATMESSAGE"; else an old-style "MESSAGE"
  std::string id, status;
  PurpleConnection *gc = nullptr;
  PurpleAccount *account = nullptr;
  std::optional<std::string> me;
  bool asked = false;  // its first wave went out
  bool ready = false;  // and was answered
  Reading reading = Reading::complete;
  Values first;
  // Known before it was read: some of it (a missed message, whose time
  // ordered it), or all of it (the user's own, written here).
  KnownBefore before;
  bool written_here = false;
  ChatMessage message{};
  // The value its type needs, when it was asked for with its new chat.
  bool follow_up_asked = false;
  Reading follow_up_reading = Reading::complete;
  GCharPtr follow_up;
  std::optional<std::string> edit;  // an edit announced meanwhile

  const char *object() const { return chat_message ? "CHATMESSAGE" : "MESSAGE"; }
  // What the dispatcher told about the account, for the steps that show.
  SkypeNotification context() const {
    return SkypeNotification{{}, nullptr, 0, account, gc, me ? me->c_str() : nullptr,
                             skype_session_of(gc)};
  }
};

// How many messages at the front have their first wave on its way at once:
// enough to hide the round trips, few enough that a flood of thousands does
// not become thousands of outstanding requests.
constexpr std::size_t kFirstWavesAhead = 32;

}  // namespace

// The messages of the account's session in the order announced, a part of
// the session: they end with it, as their requests do. Only the oldest (the
// head) takes the steps after its first wave, so a message never overtakes
// an earlier one.
struct SkypeMessagesInFlight {
  std::deque<std::unique_ptr<InFlight>> messages;
  // The same messages by message_key(), so that a burst costs no search.
  std::unordered_map<std::string, InFlight *> by_key;
  bool head_busy = false;  // the head is taking its steps
  bool advancing = false;  // advance() is on the stack
};

namespace {

// Serials are never reused within the process, whichever session asks.
std::uint64_t next_serial = 0;

SkypeMessagesInFlight *in_flight_of(PurpleConnection *gc) {
  return skype_session_find(&SkypeSession::messages_in_flight, skype_session_of(gc));
}

InFlight *find_in_flight(PurpleConnection *gc, const char *object, const char *id) {
  SkypeMessagesInFlight *queue = in_flight_of(gc);
  if (queue == nullptr) return nullptr;
  const auto found = queue->by_key.find(message_key(object, id));
  return found == queue->by_key.end() ? nullptr : found->second;
}

// Only the first few have asked: an answer belongs to one of them.
InFlight *find_serial(PurpleConnection *gc, std::uint64_t serial) {
  SkypeMessagesInFlight *queue = in_flight_of(gc);
  if (queue == nullptr) return nullptr;
  for (const auto &message : queue->messages) {
    if (message->serial == serial) return message.get();
    if (!message->asked) break;
  }
  return nullptr;
}

// The head, if it still is the message `serial` (a logout forgets it).
InFlight *head_if(PurpleConnection *gc, std::uint64_t serial) {
  SkypeMessagesInFlight *queue = in_flight_of(gc);
  if (queue == nullptr || queue->messages.empty()) return nullptr;
  InFlight *head = queue->messages.front().get();
  return head->serial == serial ? head : nullptr;
}

void start_head(InFlight &message);

void advance(SkypeMessagesInFlight &queue) {
  if (queue.advancing) return;
  queue.advancing = true;
  while (!queue.head_busy && !queue.messages.empty() && queue.messages.front()->ready) {
    queue.head_busy = true;
    start_head(*queue.messages.front());  // may finish it at once
  }
  queue.advancing = false;
}

void ask_first_wave(InFlight &message) {
  message.asked = true;
  const std::uint64_t serial = message.serial;
  ValuesDone done = [gc = message.gc, serial](Reading reading, Values &values) {
    InFlight *answered = find_serial(gc, serial);
    if (answered == nullptr) return;
    answered->ready = true;
    answered->reading = reading;
    answered->first = std::move(values);
    // The head asks about its chat itself, with what its type needs.
    if (answered->chat_message && reading == Reading::complete &&
        answered != answered->queue->messages.front().get())
      ask_about_chat_early(gc, text_or_empty(answered->first[1]));
    advance(*answered->queue);
  };
  if (message.chat_message) {
    // TYPE, CHATNAME, BODY, FROM_HANDLE and TIMESTAMP, those known before
    // taken as they are.
    const KnownBefore &before = message.before;
    const std::vector<std::optional<std::string>> known = {
        before.type, before.chat_name, std::nullopt, before.author, before.timestamp};
    const char *const properties[] = {"TYPE", "CHATNAME", "BODY", "FROM_HANDLE", "TIMESTAMP"};
    std::vector<std::string> queries;
    for (std::size_t i = 0; i < known.size(); ++i)
      if (!known[i]) queries.push_back("CHATMESSAGE " + message.id + ' ' + properties[i]);
    read_each(message.gc, queries,
              [done = std::move(done), known](const Readings &readings, Values &asked) {
                Values values;
                std::size_t next = 0;
                for (const std::optional<std::string> &value : known)
                  values.push_back(value ? GCharPtr(g_strdup(value->c_str())) : std::move(asked[next++]));
                done(worst_of(readings, 0, readings.size()), values);
              });
  } else
    read_properties(message.gc, "MESSAGE", message.id.c_str(),
                    {"TYPE", "PARTNER_HANDLE", "BODY", "TIMESTAMP"}, std::move(done));
}

void ask_first_waves(SkypeMessagesInFlight &queue) {
  const std::size_t ahead = std::min(queue.messages.size(), kFirstWavesAhead);
  for (std::size_t i = 0; i < ahead; ++i)
    if (!queue.messages[i]->asked) ask_first_wave(*queue.messages[i]);
}

// The head is shown or given up: the next one may go on. The head is gone
// after this; callers return at once. Unless it is to be read again, its
// readings are forgotten.
void finish_head(InFlight &head, bool read_again = false) {
  if (!read_again) forget_readings(head.gc, head.object(), head.id.c_str());
  SkypeMessagesInFlight &queue = *head.queue;
  queue.by_key.erase(message_key(head.object(), head.id.c_str()));
  queue.messages.pop_front();
  queue.head_busy = false;
  ask_first_waves(queue);
  advance(queue);
}

// Not all its properties were read: not shown, not remembered, not seen.
void give_up_head(InFlight &head, Reading reading) {
  leave_unread(head.context(), head.object(), head.id.c_str(), head.status.c_str(), reading);
  finish_head(head, true);
}

// What is known of a chat message before it is read (see InFlight).
struct Known {
  KnownBefore before;
  Values all;  // the first wave's values, all of them: nothing is asked
};

void enqueue(const SkypeNotification &n, bool chat_message, const char *id, const char *status,
             Known known = {}) {
  SkypeSession *session = n.session;
  if (session == nullptr) return;
  if (find_in_flight(n.gc, chat_message ? "CHATMESSAGE" : "MESSAGE", id) != nullptr) return;
  SkypeMessagesInFlight &queue = session->messages_in_flight.make();
  auto message = std::make_unique<InFlight>();
  message->queue = &queue;
  message->serial = next_serial++;
  message->chat_message = chat_message;
  message->id = id;
  message->status = status;
  message->gc = n.gc;
  message->account = n.this_account;
  if (n.my_username != nullptr) message->me = n.my_username;
  message->before = std::move(known.before);
  if (!known.all.empty()) {
    message->written_here = message->asked = message->ready = true;
    message->first = std::move(known.all);
  }
  const bool ready = message->ready;
  queue.by_key[message_key(message->object(), id)] = message.get();
  queue.messages.push_back(std::move(message));
  ask_first_waves(queue);
  if (ready) advance(queue);
}

// A missed chat message not handled yet, with what is known of it.
void enqueue_chat_message(const SkypeNotification &n, const char *id, const char *status,
                          KnownBefore before) {
  if (handled(id) != nullptr) return;
  Known known;
  known.before = std::move(before);
  enqueue(n, true, id, status, std::move(known));
}

// --- messages the user wrote here ------------------------------------------------

// "CHATMESSAGE <id> STATUS SENT" of a message written here: it takes its
// place among the messages in flight with everything known, asking nothing.
// False when the message was not written here.
bool enqueue_written_here(const SkypeNotification &n, const char *id) {
  SkypeWrittenMessage written;
  if (n.my_username == nullptr || !skype_take_written_message(n.gc, id, written)) return false;
  skype_tell_message_sent(n.gc, written);
  const std::string &chat_name = written.chat_name;
  const std::string &text = written.text;
  // The client makes "/me <text>" an emote of the text.
  constexpr std::string_view kEmote = "/me ";
  const bool emote = std::string_view(text).substr(0, kEmote.size()) == kEmote;
  const std::string now = std::to_string(time(nullptr));
  Known known;
  for (const char *value : {emote ? "EMOTED" : "SAID", chat_name.c_str(),
                            text.c_str() + (emote ? kEmote.size() : 0), n.my_username, now.c_str()})
    known.all.emplace_back(g_strdup(value));
  enqueue(n, true, id, "SENT", std::move(known));
  return true;
}

// --- the steps of a chat message ------------------------------------------------

void chat_message_done(InFlight &head) {
  const SkypeNotification n = head.context();
  const ChatMessage &m = head.message;
  remember(m.id, HandledMessage{m.chat_name.get(), m.author.get(),
                                m.sent || same_name(m.author.get(), n.my_username),
                                same_name(m.type.get(), "EMOTED"), m.shown});
  // The user's own message, written here, is no news to the client.
  if (!head.written_here) skype_request_quietly(head.gc, std::string("SET CHATMESSAGE ") + m.id + " SEEN");
  if (head.edit) show_edit(n, m.id, head.edit->c_str());
  finish_head(head);
}

void act_at_place(InFlight &head, const Place &place) {
  const SkypeNotification n = head.context();
  ChatMessage &m = head.message;
  if (place.reading != Reading::complete) return give_up_head(head, place.reading);
  if (place.conv == nullptr && !place.dialog) {
    // Shown nowhere rather than as a private message of its author.
    skype_debug_info("skype", "No conversation for chat message %s; left unread\n", m.id);
    return finish_head(head);
  }
  const char *property = as_chat(place.conv) != nullptr ? follow_up_property(m.type.get()) : nullptr;
  if (property == nullptr) {
    act_on_type(n, place, m, GCharPtr());
    return chat_message_done(head);
  }
  if (head.follow_up_asked) {
    if (head.follow_up_reading != Reading::complete) return give_up_head(head, head.follow_up_reading);
    act_on_type(n, place, m, head.follow_up);
    return chat_message_done(head);
  }
  const std::uint64_t serial = head.serial;
  read_properties(n.gc, "CHATMESSAGE", m.id, {property}, [gc = head.gc, serial](Reading reading, Values &value) {
    InFlight *answered = head_if(gc, serial);
    if (answered == nullptr) return;
    if (reading != Reading::complete) return give_up_head(*answered, reading);
    // The chat as it is now: the user may have closed it meanwhile.
    Place now;
    if (!known_place(answered->context(), answered->message.chat_name.get(), now)) now = Place{};
    act_on_type(answered->context(), now, answered->message, value[0]);
    chat_message_done(*answered);
  });
}

// A report (SENDING, SENT or FAILED) of the user's own message that Skype
// did not confirm in time, found by its chat and text: told as sent or not
// sent rather than shown as a new message; sent after all, it is shown as
// one written here. Other reports of SENDING or FAILED show nothing. True
// when the head is done with.
bool settled_unconfirmed(InFlight &head) {
  const char *status = head.status.c_str();
  if (head.written_here || same_name(status, "RECEIVED")) return false;
  const ChatMessage &m = head.message;
  const bool sent = same_name(status, "SENT");
  if (head.me && same_name(m.author.get(), head.me->c_str()) &&
      is_one_of(m.type.get(), {"SAID", "TEXT", "EMOTED"})) {
    // The text as it was typed: the client makes "/me <text>" an emote.
    const std::string typed =
        (same_name(m.type.get(), "EMOTED") ? "/me " : "") + std::string(text_or_empty(m.body));
    if (skype_settle_unconfirmed_message(head.gc, m.id, status, text_or_empty(m.chat_name), typed)) {
      if (!sent) {
        finish_head(head);
        return true;
      }
      head.written_here = true;  // not marked seen
      return false;
    }
  }
  if (sent) return false;
  finish_head(head);
  return true;
}

void read_chat_message(InFlight &head) {
  if (head.reading != Reading::complete) return give_up_head(head, head.reading);
  Values &wave = head.first;
  head.message = ChatMessage{head.id.c_str(), same_name(head.status.c_str(), "SENT"),
                             std::move(wave[0]), std::move(wave[1]), written_text(wave[2]),
                             std::move(wave[3]), std::move(wave[4])};
  if (!believed_name(head.message.author.get(), "author", head.message.id)) return finish_head(head);
  if (settled_unconfirmed(head)) return;
  head.message.written_here = head.written_here;
  head.message.missed = head.before.missed;
  const char *chat_name = head.message.chat_name.get();
  Place place;
  if (known_place(head.context(), chat_name, place)) {
    if (as_chat(place.conv) != nullptr) skype_describe_chat(head.gc, chat_name);
    return act_at_place(head, place);
  }
  Values chat;
  if (known_chat(head.gc, chat_name, chat))
    return act_at_place(head, place_from_chat(head.context(), chat_name, Reading::complete, chat));
  const std::uint64_t serial = head.serial;
  const bool waiting = wait_for_chat(head.gc, chat_name, [gc = head.gc, serial](Reading reading, Values &values) {
    InFlight *answered = head_if(gc, serial);
    if (answered == nullptr) return;
    act_at_place(*answered, place_from_chat(answered->context(), answered->message.chat_name.get(),
                                            reading, values));
  });
  if (waiting) return;
  // The chat's properties, and the value the message's type needs in a
  // chat, in one wave.
  std::vector<std::string> queries = chat_queries(chat_name);
  if (const char *property = follow_up_property(head.message.type.get()))
    queries.push_back(std::string("CHATMESSAGE ") + head.message.id + ' ' + property);
  asking_about_chat(head.gc, chat_name);
  read_each(head.gc, queries, [gc = head.gc, serial, name = std::string(chat_name)](
                                  const Readings &readings, Values &values) {
    const Reading reading = worst_of(readings, 0, kChatPropertyCount);
    chat_answered(gc, name.c_str(), reading, values);
    InFlight *answered = head_if(gc, serial);
    if (answered == nullptr) return;
    if (values.size() > kChatPropertyCount) {
      answered->follow_up_asked = true;
      answered->follow_up_reading = readings[kChatPropertyCount];
      answered->follow_up = std::move(values[kChatPropertyCount]);
    }
    const Place opened = place_from_chat(answered->context(), name.c_str(), reading, values);
    act_at_place(*answered, opened);
  });
}

// --- the steps of an old-style message --------------------------------------------

void old_style_done(InFlight &head) {
  skype_request_quietly(head.gc, "SET MESSAGE " + head.id + " SEEN");
  finish_head(head);
}

// An old-style message of the user's own, written elsewhere: shown in the
// conversation with the partner that its chat's name gives.
void show_own_old_style(InFlight &head, std::string markup, time_t when) {
  const std::uint64_t serial = head.serial;
  read_properties(head.gc, "CHATMESSAGE", head.id.c_str(), {"CHATNAME"},
                  [gc = head.gc, serial, markup = std::move(markup), when](Reading reading, Values &chat_name) {
                    InFlight *answered = head_if(gc, serial);
                    if (answered == nullptr) return;
                    if (reading != Reading::complete) return give_up_head(*answered, reading);
                    const SkypeNotification n = answered->context();
                    const char *id = answered->id.c_str();
                    GCharPtr other = partner_from_chat_name(chat_name[0].get(), n.my_username);
                    if (other && believed_name(other.get(), "partner", id))
                      serv_got_im(n.gc, other.get(), markup.c_str(), PURPLE_MESSAGE_SEND, when);
                    old_style_done(*answered);
                  });
}

void read_old_style(InFlight &head) {
  if (head.reading != Reading::complete) return give_up_head(head, head.reading);
  const SkypeNotification n = head.context();
  const Values &m = head.first;
  const char *type = m[0].get();
  if (!is_one_of(type, {"TEXT", "AUTHREQUEST"})) return finish_head(head);
  if (same_name(type, "TEXT")) {
    const char *partner = m[1].get();
    if (!believed_name(partner, "partner", head.id.c_str())) return finish_head(head);
    GCharPtr markup = markup_of(written_text(m[2]).get());
    const time_t when = message_time(m[3].get());
    if (same_name(partner, n.my_username)) return show_own_old_style(head, markup.get(), when);
    serv_got_im(n.gc, partner, markup.get(), PURPLE_MESSAGE_RECV, when);
  }
  old_style_done(head);
}

void start_head(InFlight &message) {
  if (message.chat_message) read_chat_message(message);
  else read_old_style(message);
}

}  // namespace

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

std::size_t skype_messages_to_read_again(PurpleConnection *gc) {
  const auto *unread = skype_session_find(&SkypeSession::unread_messages, skype_session_of(gc));
  return unread != nullptr ? unread->readings.size() : 0;
}

void skype_request_missed_messages() {
  PurpleAccount *account = skype_get_account();
  PurpleConnection *gc = account != nullptr ? purple_account_get_connection(account) : nullptr;
  // The answer, "CHATMESSAGES 1, 2, 3", is read as that notification is.
  skype_request_quietly(gc, "SEARCH MISSEDCHATMESSAGES", [account, gc](const SkypeReply &reply) {
    GStrvPtr parts(g_strsplit(reply.value_or_empty().c_str(), " ", 4));
    const int count = static_cast<int>(g_strv_length(parts.get()));
    const SkypeNotification n{"CHATMESSAGES", parts.get(), count, account, gc, nullptr};
    if (n.part_count > 0 && std::strcmp(n.parts[0], "CHATMESSAGES") == 0)
      skype_handle_chatmessages_event(n);
  });
}

void skype_handle_message_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.gc == nullptr) return;
  const char *id = n.parts[1];
  const char *status = n.parts[3];
  if (same_name(status, "SENT")) {
    skype_request_quietly(n.gc, std::string("SET MESSAGE ") + id + " SEEN");
    return;
  }
  if (!same_name(status, "RECEIVED")) return;
  enqueue(n, false, id, status);
}

void skype_handle_chatmessage_event(const SkypeNotification &n) {
  if (n.part_count < 4 || n.gc == nullptr) return;
  const char *id = n.parts[1];
  if (same_name(n.parts[2], "BODY")) {
    // An edit of a message still being read is shown once the message is.
    if (InFlight *reading = find_in_flight(n.gc, "CHATMESSAGE", id)) reading->edit = n.parts[3];
    else show_edit(n, id, n.parts[3]);
    return;
  }
  const char *status = n.parts[3];
  if (handled(id) != nullptr) return;
  if (same_name(status, "FAILED")) {
    SkypeWrittenMessage written;
    if (skype_take_written_message(n.gc, id, written)) return skype_tell_message_failed(n.gc, written);
  }
  // Reports of messages still on their way are read only to find those of
  // the user's that Skype did not confirm in time.
  const bool settling = is_one_of(status, {"SENDING", "FAILED"}) && skype_has_unconfirmed_messages(n.gc);
  if (!is_one_of(status, {"RECEIVED", "SENT"}) && !settling) return;
  if (same_name(status, "SENT") && enqueue_written_here(n, id)) return;
  enqueue(n, true, id, status);
}

void skype_handle_chat_event(const SkypeNotification &n) {
  if (n.part_count >= 3) chat_changed(n.gc, n.parts[1], n.parts[2], n.part_count >= 4 ? n.parts[3] : "");
  if (n.part_count < 4) return;
  PurpleConversation *conv = skype_conversation_of_chat(n.this_account, n.parts[1]);
  if (as_chat(conv) == nullptr) return;
  const char *property = n.parts[2];
  const char *value = n.parts[3];
  if (same_name(property, "MEMBERS")) {
    for_each_member(value, n.parts[1],
                    [](const char *name) { skype_debug_info("skype", "Buddy in chat: %s\n", name); });
    skype_chat_members_reported(n.gc, n.parts[1], value);
  } else if (same_name(property, "FRIENDLYNAME")) {
    GCharPtr friendly_name(skype_strip_controls(value));
    skype_follow_friendly_name(conv, friendly_name.get());
  }
}

namespace {

// A message to show at login: one the client lists as missed, or one the
// user wrote elsewhere since the first missed one of its chat.
struct MissedEntry {
  std::string id;
  std::string status;  // "RECEIVED" for a missed one, "SENT" for the user's own
  KnownBefore before;
};

// Shown oldest first; those of one time in the order found. One message per
// main-loop turn: the host stays responsive.
void show_missed(PurpleConnection *gc, const std::vector<MissedEntry> &entries) {
  std::vector<std::pair<time_t, std::size_t>> order;
  for (std::size_t i = 0; i < entries.size(); ++i)
    order.emplace_back(skype_parse_timestamp(entries[i].before.timestamp.value_or("")), i);
  std::stable_sort(order.begin(), order.end());
  for (const auto &entry : order) {
    const MissedEntry &message = entries[entry.second];
    handle_later(gc, "CHATMESSAGE " + message.id + " STATUS " + message.status, message.before);
  }
}

std::uint64_t message_number(const std::string &id) { return g_ascii_strtoull(id.c_str(), nullptr, 10); }

// The client lists only what others wrote as missed; what the user wrote on
// another device meanwhile answers it, and is shown among it as the user's:
// the texts of each chat after its first missed one (the client numbers
// them in turn), by the user, not shown yet.
void add_own_messages(PurpleConnection *gc, std::vector<MissedEntry> missed) {
  const char *me = skype_known_account_username();
  std::unordered_map<std::string, std::uint64_t> first_missed;  // by chat
  std::unordered_map<std::string, bool> listed;
  for (const MissedEntry &entry : missed) {
    listed[entry.id] = true;
    if (!entry.before.chat_name || !skype_is_valid_name(entry.before.chat_name->c_str())) continue;
    const std::uint64_t number = message_number(entry.id);
    auto found = first_missed.find(*entry.before.chat_name);
    if (found == first_missed.end()) first_missed.emplace(*entry.before.chat_name, number);
    else found->second = std::min(found->second, number);
  }
  if (me == nullptr || first_missed.empty()) return show_missed(gc, missed);
  std::vector<std::string> chats, queries;
  for (const auto &chat : first_missed) {
    chats.push_back(chat.first);
    queries.push_back("GET CHAT " + chat.first + " RECENTCHATMESSAGES");
  }
  skype_query_wave(gc, queries, [gc, me = std::string(me), missed = std::move(missed), chats,
                                 first_missed, listed](const std::vector<SkypeReply> &lists) mutable {
    std::vector<std::string> candidates, candidate_chats, questions;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      GStrvPtr ids = skype_split_list(lists[i].value_or_empty());
      for (gchar **id = ids.get(); *id != nullptr; ++id) {
        if (!is_message_id(*id) || listed.count(*id) != 0 || handled(*id) != nullptr ||
            message_number(*id) <= first_missed[chats[i]])
          continue;
        candidates.emplace_back(*id);
        candidate_chats.push_back(chats[i]);
        for (const char *property : {"FROM_HANDLE", "TIMESTAMP", "TYPE"})
          questions.push_back("GET CHATMESSAGE " + candidates.back() + ' ' + property);
      }
    }
    if (candidates.empty()) return show_missed(gc, missed);
    skype_query_wave(gc, questions, [gc, me, missed = std::move(missed), candidates, candidate_chats](
                                        const std::vector<SkypeReply> &answers) mutable {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const SkypeReply &author = answers[3 * i];
        const SkypeReply &stamp = answers[3 * i + 1];
        const SkypeReply &type = answers[3 * i + 2];
        if (!author.ok() || author.value != me || !stamp.ok() ||
            !is_one_of(type.value_or_empty().c_str(), {"SAID", "TEXT", "EMOTED"}))
          continue;
        missed.push_back(MissedEntry{candidates[i], "SENT",
                                     KnownBefore{true, stamp.value, candidate_chats[i], type.value, me}});
      }
      show_missed(gc, missed);
    });
  });
}

}  // namespace

void skype_handle_chatmessages_event(const SkypeNotification &n) {
  // "CHATMESSAGES 1, 2, 3": the ids after the object word, in no order that
  // tells the messages' times.
  std::string list_text;
  for (int i = 1; i < n.part_count; ++i) (list_text += n.parts[i]) += ' ';
  GStrvPtr list = skype_split_list(list_text);
  std::vector<std::string> ids;
  std::vector<std::string> queries;
  for (gchar **id = list.get(); *id != nullptr; ++id) {
    if (!is_message_id(*id)) continue;
    ids.emplace_back(*id);
    queries.push_back("GET CHATMESSAGE " + ids.back() + " TIMESTAMP");
    queries.push_back("GET CHATMESSAGE " + ids.back() + " CHATNAME");
  }
  if (ids.empty()) return;
  // Each one's time, which orders them, and chat, asked once.
  skype_query_wave(n.gc, queries, [gc = n.gc, ids](const std::vector<SkypeReply> &answers) {
    std::vector<MissedEntry> missed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const SkypeReply &stamp = answers[2 * i];
      const SkypeReply &chat = answers[2 * i + 1];
      KnownBefore before;
      before.missed = true;
      if (stamp.ok()) before.timestamp = stamp.value;
      if (chat.ok()) before.chat_name = chat.value;
      missed.push_back(MissedEntry{ids[i], "RECEIVED", std::move(before)});
    }
    add_own_messages(gc, std::move(missed));
  });
}
