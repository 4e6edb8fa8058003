// Incoming instant and chat messages, and chat properties.
//
// A chat message costs one wave of property queries, sent at once; a chat
// seen for the first time one more, and some types (members added, left,
// removed) one query more. Nothing waits for an answer: each answer reaches
// a callback on the main loop. The first waves of several messages are on
// their way together, but the messages are shown strictly in the order
// they were announced: each waits in its session's `SkypeMessagesInFlight` until
// those before it were shown (or given up), and only the oldest one takes
// its further steps.
// The seen mark goes out without waiting: its answer is a notification this
// handler ignores ("CHATMESSAGE <id> STATUS READ").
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

// Several properties of one object, all asked at once; `done` gets them,
// in the order asked, once every answer is known.
void read_properties(PurpleConnection *gc, const char *object, const char *id,
                     std::initializer_list<const char *> properties, ValuesDone done) {
  std::vector<SkypeWaveCommand> commands;
  std::vector<std::string> echoes;
  for (const char *property : properties) {
    echoes.push_back(std::string(object) + ' ' + id + ' ' + property + ' ');
    // Sent as plain commands: the answer's echo is checked here, so that an
    // answer to another question counts as refused, not as an empty value.
    commands.push_back({"GET " + echoes.back().substr(0, echoes.back().size() - 1), false});
  }
  skype_request_wave(gc, commands,
                     [echoes = std::move(echoes), done = std::move(done)](
                         const std::vector<SkypeReply> &replies) {
                       Reading reading = Reading::complete;
                       Values values(replies.size());
                       for (std::size_t i = 0; i < replies.size(); ++i)
                         note_outcome(reading, read_value(replies[i], echoes[i], values[i]));
                       done(reading, values);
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

// Handles a message's notification again on a later turn of the main loop,
// as long as the connection's session lasts.
void handle_later(PurpleConnection *gc, std::string text) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  skype_session_later(*session, 0, [gc, text = std::move(text)] {
    GStrvPtr parts(g_strsplit(text.c_str(), " ", 4));
    SkypeNotification n{};
    n.parts = parts.get();
    n.part_count = static_cast<int>(g_strv_length(parts.get()));
    n.command = n.part_count > 0 ? n.parts[0] : "";
    n.gc = gc;
    n.session = skype_session_of(gc);
    n.this_account = purple_connection_get_account(gc);
    n.my_username = skype_get_account_username(n.this_account);
    if (n.command == "MESSAGE") skype_handle_message_event(n);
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
};

Place open_dialog(const SkypeNotification &n, const char *chat_name, const char *members) {
  Place place;
  place.dialog = true;
  GCharPtr partner = dialog_partner(members, n.my_username, chat_name);
  if (!partner) return place;
  place.conv =
      purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, partner.get(), n.this_account);
  // Without a conversation serv_got_im opens one; the next message ties it.
  skype_conversation_set_chat_name(place.conv, chat_name);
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
bool known_place(const char *chat_name, Place &place) {
  place = Place{};
  if (!skype_is_valid_name(chat_name)) return true;
  PurpleConversation *conv = skype_find_chat_conversation(chat_name);
  if (conv == nullptr) return false;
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
  if (known_place(chat_name, place)) return place;
  place.reading = reading;
  if (reading != Reading::complete) return place;
  if (is_one_of(chat[0].get(), {"DIALOG", "LEGACY_DIALOG"}))
    return open_dialog(n, chat_name, chat[1].get());
  GCharPtr friendly_name(skype_strip_controls(text_or_empty(chat[3])));
  return open_group_chat(n, chat_name, chat[1].get(), written_text(chat[2]).get(),
                         friendly_name.get());
}

// What one chat message says, as the first wave of queries learned it.
struct ChatMessage {
  const char *id;
  bool sent;
  GCharPtr type, chat_name, body, author, timestamp;
  bool shown = false;  // a text was put into a conversation
};

void show_text(const SkypeNotification &n, const Place &place, ChatMessage &m) {
  const bool emote = same_name(m.type.get(), "EMOTED");
  GCharPtr text(emote ? g_strdup_printf("/me %s", m.body.get()) : g_strdup(m.body.get()));
  GCharPtr markup = markup_of(text.get());
  const time_t when = message_time(m.timestamp.get());
  if (PurpleConvChat *chat = as_chat(place.conv)) {
    serv_got_chat_in(n.gc, purple_conv_chat_get_id(chat), m.author.get(),
                     m.sent ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_RECV, markup.get(), when);
    m.shown = true;
  } else if (place.dialog && !same_name(m.author.get(), n.my_username)) {
    serv_got_im(n.gc, m.author.get(), markup.get(), PURPLE_MESSAGE_RECV, when);
    m.shown = true;
  }
}

void change_topic(const SkypeNotification &n, PurpleConvChat *chat, ChatMessage &m) {
  const char *topic = m.body.get();
  skype_debug_info("skype", "Topic changed: %s\n", topic);
  purple_conv_chat_set_topic(chat, nullptr, topic);
  // A change the user made here was shown then (skype_set_chat_topic); one
  // made on another device is shown now.
  if (m.sent && skype_take_own_topic_change(n.gc, m.chat_name.get(), topic)) return;
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"), m.author.get(), topic));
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
  ChatMessage message{};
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
    advance(*answered->queue);
  };
  if (message.chat_message)
    read_properties(message.gc, "CHATMESSAGE", message.id.c_str(),
                    {"TYPE", "CHATNAME", "BODY", "FROM_HANDLE", "TIMESTAMP"}, std::move(done));
  else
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

void enqueue(const SkypeNotification &n, bool chat_message, const char *id, const char *status) {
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
  queue.by_key[message_key(message->object(), id)] = message.get();
  queue.messages.push_back(std::move(message));
  ask_first_waves(queue);
}

// --- the steps of a chat message ------------------------------------------------

void chat_message_done(InFlight &head) {
  const SkypeNotification n = head.context();
  const ChatMessage &m = head.message;
  remember(m.id, HandledMessage{m.chat_name.get(), m.author.get(), m.sent,
                                same_name(m.type.get(), "EMOTED"), m.shown});
  skype_send_message_nowait("SET CHATMESSAGE %s SEEN", m.id);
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
  const std::uint64_t serial = head.serial;
  read_properties(n.gc, "CHATMESSAGE", m.id, {property}, [gc = head.gc, serial](Reading reading, Values &value) {
    InFlight *answered = head_if(gc, serial);
    if (answered == nullptr) return;
    if (reading != Reading::complete) return give_up_head(*answered, reading);
    // The chat as it is now: the user may have closed it meanwhile.
    Place now;
    if (!known_place(answered->message.chat_name.get(), now)) now = Place{};
    act_on_type(answered->context(), now, answered->message, value[0]);
    chat_message_done(*answered);
  });
}

void read_chat_message(InFlight &head) {
  if (head.reading != Reading::complete) return give_up_head(head, head.reading);
  Values &wave = head.first;
  head.message = ChatMessage{head.id.c_str(), same_name(head.status.c_str(), "SENT"),
                             std::move(wave[0]), std::move(wave[1]), written_text(wave[2]),
                             std::move(wave[3]), std::move(wave[4])};
  if (!believed_name(head.message.author.get(), "author", head.message.id)) return finish_head(head);
  Place place;
  if (known_place(head.message.chat_name.get(), place)) return act_at_place(head, place);
  const std::uint64_t serial = head.serial;
  read_properties(head.gc, "CHAT", head.message.chat_name.get(),
                  {"STATUS", "MEMBERS", "TOPIC", "FRIENDLYNAME"},
                  [gc = head.gc, serial](Reading reading, Values &chat) {
                    InFlight *answered = head_if(gc, serial);
                    if (answered == nullptr) return;
                    const Place opened = place_from_chat(
                        answered->context(), answered->message.chat_name.get(), reading, chat);
                    act_at_place(*answered, opened);
                  });
}

// --- the steps of an old-style message --------------------------------------------

void old_style_done(InFlight &head) {
  skype_send_message_nowait("SET MESSAGE %s SEEN", head.id.c_str());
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

gint skype_find_chat(gconstpointer conv_pointer, gconstpointer chat_id) {
  auto *conv = static_cast<PurpleConversation *>(const_cast<gpointer>(conv_pointer));
  if (conv == nullptr || chat_id == nullptr) return -1;
  const char *name = skype_conversation_chat_name(conv);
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

std::size_t skype_messages_to_read_again(PurpleConnection *gc) {
  const auto *unread = skype_session_find(&SkypeSession::unread_messages, skype_session_of(gc));
  return unread != nullptr ? unread->readings.size() : 0;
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
  if (!is_one_of(status, {"RECEIVED", "SENT"}) || handled(id) != nullptr) return;
  enqueue(n, true, id, status);
}

void skype_handle_chat_event(const SkypeNotification &n) {
  if (n.part_count < 4) return;
  PurpleConversation *conv = skype_find_chat_conversation(n.parts[1]);
  if (as_chat(conv) == nullptr) return;
  const char *property = n.parts[2];
  const char *value = n.parts[3];
  if (same_name(property, "MEMBERS")) {
    for_each_member(value, n.parts[1],
                    [](const char *name) { skype_debug_info("skype", "Buddy in chat: %s\n", name); });
  } else if (same_name(property, "FRIENDLYNAME")) {
    GCharPtr friendly_name(skype_strip_controls(value));
    skype_follow_friendly_name(conv, friendly_name.get());
  }
}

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
  }
  if (ids.empty()) return;
  // Shown oldest first; those of one time in the order Skype listed them.
  skype_query_wave(n.gc, queries, [gc = n.gc, ids](const std::vector<SkypeReply> &stamps) {
    std::vector<std::pair<time_t, std::size_t>> order;
    for (std::size_t i = 0; i < ids.size(); ++i)
      order.emplace_back(skype_parse_timestamp(stamps[i].value_or_empty()), i);
    std::stable_sort(order.begin(), order.end());
    // One message per main-loop turn: the host stays responsive.
    for (const auto &entry : order)
      handle_later(gc, "CHATMESSAGE " + ids[entry.second] + " STATUS RECEIVED");
  });
}
