// SPDX-License-Identifier: GPL-2.0-or-later
// Group chats and the tie between conversations and Skype chats.
//
// libpurple names an open chat by an integer id that the protocol picks; one
// counter hands them out (skype_next_chat_id), whether the chat was opened
// by an incoming message, started with a buddy or joined.
#include "conversations/chats.h"

#include "channel/contacts_parsing.h"
#include "channel/conversation_lines.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/plugin_id.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "contacts/groups.h"

#include <cmds.h>
#include <core.h>
#include <notify.h>
#include <roomlist.h>
#include <server.h>
#include <util.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr const char *kChatIdKey = "chat_id";
// The name the plugin gave a chat in the buddy list, kept with the node: a
// node whose name is still that one follows Skype's title; one the user
// renamed keeps the user's name.
constexpr const char *kOwnTitleKey = "skype-title";

// The libpurple id of the next chat conversation, whoever opens it. Kept for
// the process: conversations outlive their connection, and one rejoined
// after a reconnect keeps its id, which a new chat must not take.
int next_chat_id = 0;
bool conversation_signals_connected = false;

// The chat conversation being opened and the title it takes before its UI
// is made (see title_updated_cb).
const char *opening_chat_name = nullptr;
const char *opening_title = nullptr;

}  // namespace

// What the account's session keeps of its chats; it ends with the session,
// so nothing of it acts on a later login.
struct SkypeChats {
  // Chats Skype let the user join, until their conversation opens, whichever
  // opens it (the join's own queries, or Skype's report of the join arriving
  // first): it takes the next id of the join counter.
  std::set<std::string> pending_joins;
  // Topic changes the user made here, until Skype reports them: (chat, topic).
  std::set<std::pair<std::string, std::string>> own_topic_changes;
  // Messages the user wrote here, by the id Skype's answer gave them, until
  // Skype reports them sent; the ids oldest first.
  std::unordered_map<std::string, SkypeWrittenMessage> written;
  std::deque<std::string> written_order;
  // Group chats opened without members, as Skype did not tell them, and
  // those of them Skype is being asked about again.
  std::set<std::string> undescribed, describing;
  // Messages whose command Skype did not answer in time, until Skype reports
  // them: (chat, text), oldest first.
  std::deque<std::pair<std::string, std::string>> unconfirmed;
};
// Messages whose report never comes are dropped past this many.
constexpr std::size_t kMaxWrittenUnreported = 256;

namespace {

// Neither kind of entry is ever confirmed when Skype stays silent about it:
// past this many they are dropped rather than pile up.
constexpr std::size_t kMaxUnconfirmed = 64;

SkypeChats *chats_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  return session != nullptr ? &session->chats.make() : nullptr;
}

// The last readable title of a chat conversation, in its data.
constexpr const char *kReadableTitleKey = "skype-readable-title";

// libpurple frees a conversation's data table but not its values.
void free_chat_name_cb(PurpleConversation *conv, gpointer) {
  for (const char *key : {kChatIdKey, kReadableTitleKey}) {
    g_free(purple_conversation_get_data(conv, key));
    purple_conversation_set_data(conv, key, nullptr);
  }
}

// libpurple titles a new conversation by its name and announces that title
// before the UI makes its window; a UI that names its channel then (bitlbee)
// gets the readable title instead. A title from a buddy list alias stands.
// Later, libpurple titles a chat by its name again when Pidgin redraws a
// chat the user left: the readable title it had comes back.
void title_updated_cb(PurpleConversation *conv, PurpleConvUpdateType type, gpointer) {
  if (type != PURPLE_CONV_UPDATE_TITLE || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT ||
      g_strcmp0(purple_account_get_protocol_id(purple_conversation_get_account(conv)), SKYPE_PLUGIN_ID) != 0)
    return;
  const char *name = purple_conversation_get_name(conv);
  const char *title = purple_conversation_get_title(conv);
  if (g_strcmp0(title, name) != 0) {
    if (g_strcmp0(static_cast<const char *>(purple_conversation_get_data(conv, kReadableTitleKey)), title) == 0)
      return;
    g_free(purple_conversation_get_data(conv, kReadableTitleKey));
    purple_conversation_set_data(conv, kReadableTitleKey, g_strdup(title));
    return;
  }
  const char *readable = nullptr;
  if (opening_title != nullptr && g_strcmp0(name, opening_chat_name) == 0) {
    readable = opening_title;
    opening_title = nullptr;  // setting it announces it again
  } else {
    readable = static_cast<const char *>(purple_conversation_get_data(conv, kReadableTitleKey));
  }
  if (readable == nullptr) return;
  GCharPtr copy(g_strdup(readable));  // the stored one is replaced on the way
  purple_conversation_set_title(conv, copy.get());
}

void connect_conversation_signals() {
  if (conversation_signals_connected) return;
  conversation_signals_connected = true;
  static int handle;
  void *owner = this_plugin != nullptr ? static_cast<void *>(this_plugin) : &handle;
  purple_signal_connect(purple_conversations_get_handle(), "deleting-conversation", owner,
                        PURPLE_CALLBACK(free_chat_name_cb), nullptr);
  purple_signal_connect(purple_conversations_get_handle(), "conversation-updated", owner,
                        PURPLE_CALLBACK(title_updated_cb), nullptr);
}

// The chat's members as they are: not announced as arrivals. Those listed
// already stay as they are.
void add_members_quietly(PurpleConvChat *chat, const char *members) {
  GStrvPtr names(g_strsplit(members != nullptr ? members : "", " ", -1));
  GList *users = nullptr;
  GList *flags = nullptr;
  for (gchar **name = names.get(); *name != nullptr; ++name) {
    if (!skype_is_skype_name(*name)) continue;  // no Skype user can be named so
    if (purple_conv_chat_find_user(chat, *name)) continue;
    users = g_list_prepend(users, *name);
    flags = g_list_prepend(flags, GINT_TO_POINTER(PURPLE_CBFLAGS_NONE));
  }
  users = g_list_reverse(users);
  if (users != nullptr) purple_conv_chat_add_users(chat, users, nullptr, flags, FALSE);
  g_list_free(users);
  g_list_free(flags);
}

// The chat's node in the buddy list, or NULL.
PurpleChat *chat_node(PurpleAccount *account, const char *chat_name) {
  return purple_account_is_connected(account) ? purple_blist_find_chat(account, chat_name) : nullptr;
}

// A chat in the buddy list that the user named: its name is the title. A
// name the plugin gave it (a bookmark's) is no name of the user's.
bool named_by_user(PurpleChat *node) {
  if (node == nullptr || node->alias == nullptr || node->alias[0] == '\0') return false;
  return g_strcmp0(purple_blist_node_get_string(&node->node, kOwnTitleKey), node->alias) != 0;
}

// The node takes the chat's title, unless the user named it. A name equal
// to the title is taken up as the plugin's (bookmarks added before the
// plugin kept its names).
void name_node(PurpleChat *node, const char *title) {
  if (node == nullptr || title == nullptr || title[0] == '\0') return;
  const bool same = g_strcmp0(node->alias, title) == 0;
  if (!same && named_by_user(node)) return;
  if (!same) purple_blist_alias_chat(node, title);
  purple_blist_node_set_string(&node->node, kOwnTitleKey, title);
}

GHashTable *chat_components(const char *chat_name) {
  GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  if (chat_name != nullptr)
    g_hash_table_insert(components, const_cast<char *>(kChatIdKey), g_strdup(chat_name));
  return components;
}

// "GET CHAT <name> STATUS|MEMBERS|TOPIC|FRIENDLYNAME", in that order.
std::vector<std::string> chat_property_queries(const char *chat_name) {
  std::vector<std::string> queries;
  for (const char *property : {"STATUS", "MEMBERS", "TOPIC", "FRIENDLYNAME"})
    queries.push_back(std::string("GET CHAT ") + chat_name + " " + property);
  return queries;
}

// What Skype says of a chat, as it may be shown: texts without control
// characters (a "\x01VERSION\x01" topic would be a CTCP request on IRC).
struct ChatProperties {
  std::string status, members;
  GCharPtr topic, friendly_name;
  SkypeChatState state() const { return SkypeChatState{members.c_str(), topic.get(), friendly_name.get()}; }
};

ChatProperties properties_of(const std::vector<SkypeReply> &replies) {
  return ChatProperties{replies[0].value_or_empty(), replies[1].value_or_empty(),
                        GCharPtr(skype_strip_message_controls(replies[2].value_or_empty())),
                        GCharPtr(skype_strip_controls(replies[3].value_or_empty()))};
}

bool any_lost(const std::vector<SkypeReply> &replies) {
  for (const SkypeReply &reply : replies)
    if (reply.outcome == SkypeOutcome::ClientLost) return true;
  return false;
}

bool is_dialog_status(const std::string &status) {
  return status == "DIALOG" || status == "LEGACY_DIALOG";
}

void join_refused(PurpleConnection *gc, const char *chat_name, const char *reason);

// A bookmarked chat, into the buddy list under its title; one that is there
// already takes the title Skype gives it now, unless the user named it.
void add_bookmark(PurpleConnection *gc, const char *chat_name, const std::vector<SkypeReply> &properties) {
  PurpleAccount *account = purple_connection_get_account(gc);
  if (any_lost(properties) || is_dialog_status(properties[0].value_or_empty()) ||
      !purple_account_is_connected(account))
    return;
  GCharPtr alias(skype_chat_title(account, chat_name, properties_of(properties).state()));
  if (PurpleChat *listed = purple_blist_find_chat(account, chat_name)) {
    name_node(listed, alias.get());
    return;
  }
  PurpleChat *node = purple_chat_new(account, alias.get(), chat_components(chat_name));
  purple_blist_add_chat(node, skype_blist_group("Skype"), nullptr);
  purple_blist_node_set_string(&node->node, kOwnTitleKey, alias.get());
}

// Skype let the user in: the chat opens with what Skype says of it.
void open_joined_chat(PurpleConnection *gc, const char *chat_name,
                      const std::vector<SkypeReply> &properties) {
  if (any_lost(properties)) return;
  if (is_dialog_status(properties[0].value_or_empty())) {
    if (SkypeChats *chats = chats_of(gc)) chats->pending_joins.erase(chat_name);
    join_refused(gc, chat_name, _("This chat is a dialog with one contact: write to the contact instead."));
    return;
  }
  // A chat open already keeps its id: shown (Skype's report of the join may
  // have opened it first) or left (libpurple's rejoin after a reconnect). A
  // window the host opened before asking (Finch) has none of ours yet.
  PurpleConversation *open = purple_find_conversation_with_account(
      PURPLE_CONV_TYPE_CHAT, chat_name, purple_connection_get_account(gc));
  const bool tied = open != nullptr && g_strcmp0(skype_conversation_chat_name(open), chat_name) == 0;
  // Finch's window, titled by the chat's name when it was made, and never
  // renamed: it makes a new one for the new conversation, under its title,
  // shown as the one it replaces was.
  const bool replaced = open != nullptr && !tied && purple_conv_chat_has_left(PURPLE_CONV_CHAT(open));
  if (replaced) purple_conversation_destroy(open);
  int id = -1;
  const bool pending = skype_take_join_id(gc, chat_name, id);
  if (tied) {
    if (!purple_conv_chat_has_left(PURPLE_CONV_CHAT(open))) return;
    id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(open));
  } else if (!pending) {
    id = skype_next_chat_id();
  }
  PurpleConversation *conv = skype_open_group_chat(gc, id, chat_name, properties_of(properties).state());
  if (replaced && conv != nullptr) purple_conversation_present(conv);
}

void join_refused(PurpleConnection *gc, const char *chat_name, const char *reason) {
  // Finch opens the window before it asks to join: an untied one goes again.
  PurpleConversation *early = purple_find_conversation_with_account(
      PURPLE_CONV_TYPE_CHAT, chat_name, purple_connection_get_account(gc));
  if (early != nullptr && skype_conversation_chat_name(early) == nullptr &&
      purple_conv_chat_has_left(PURPLE_CONV_CHAT(early)))
    purple_conversation_destroy(early);
  GCharPtr primary(g_strdup_printf(_("Could not join %s"), chat_name));
  purple_notify_error(gc, _("Join Chat"), primary.get(), reason);
  GHashTable *components = chat_components(chat_name);
  purple_serv_got_join_chat_failed(gc, components);
  g_hash_table_destroy(components);
}

// bitlbee hands every line typed in a channel to the chat as it is: one
// that is a chat command of this protocol ("/leave", "/topic <text>",
// "/kick <member> [reason]", "/kickban ...") runs as the command. True when
// it was one.
bool ran_typed_command(PurpleConversation *conv, const char *text) {
  if (text[0] != '/') return false;
  const char *line = text + 1;
  const std::string_view verb(line, std::strcspn(line, " "));
  if (verb != "leave" && verb != "topic" && verb != "kick" && verb != "kickban") return false;
  gchar *error = nullptr;
  if (purple_cmd_do_command(conv, line, line, &error) != PURPLE_CMD_STATUS_OK)
    skype_write_line(conv, SkypeLine::Error,
                     error != nullptr ? error : _("The command could not be carried out."));
  g_free(error);
  return true;
}

PurpleConversation *chat_conversation(PurpleConnection *gc, int id) {
  return gc != nullptr ? purple_find_chat(gc, id) : nullptr;
}

const char *command_chat_name(PurpleConnection *gc, int id) {
  return skype_conversation_command_chat_name(chat_conversation(gc, id));
}

void write_topic_line(PurpleConnection *gc, int id, const char *who, const char *topic) {
  const char *shown = skype_member_display_name(purple_connection_get_account(gc), who);
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"), shown, topic));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  serv_got_chat_in(gc, id, who, PURPLE_MESSAGE_SYSTEM, markup.get(), time(nullptr));
}


// The chat conversation of this account that shows the Skype chat, or NULL.
PurpleConvChat *chat_of(PurpleConnection *gc, const std::string &chat_name) {
  PurpleConversation *conv = skype_conversation_of_chat(purple_connection_get_account(gc), chat_name);
  return conv != nullptr && purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT
             ? PURPLE_CONV_CHAT(conv)
             : nullptr;
}

// "ALTER CHAT <name> ADDMEMBERS <who>": the member is listed once Skype has
// added it (unless Skype's report listed it first), else the chat says why.
void add_member(PurpleConnection *gc, const std::string &chat_name, const std::string &who,
                bool announce) {
  GCharPtr what(g_strdup_printf(_("Could not add %s to the chat"), who.c_str()));
  skype_chat_request(gc, chat_name, "ALTER CHAT " + chat_name + " ADDMEMBERS " + who, what.get(),
                     [gc, chat_name, who, announce](const SkypeReply &reply) {
                       PurpleConvChat *chat = reply.ok() ? chat_of(gc, chat_name) : nullptr;
                       if (chat != nullptr && !purple_conv_chat_find_user(chat, who.c_str()))
                         purple_conv_chat_add_user(chat, who.c_str(), nullptr, PURPLE_CBFLAGS_NONE,
                                                   announce ? TRUE : FALSE);
                     });
}

// The chat with the buddy that Skype created for it: the conversation opens
// with the user and the buddy as members.
void open_started_chat(PurpleConnection *gc, const char *name, const std::string &buddy_name) {
  PurpleAccount *account = purple_connection_get_account(gc);
  const int id = skype_next_chat_id();
  const char *me = skype_get_account_username(account);
  // Titled by the buddy's alias from its first moment.
  connect_conversation_signals();
  GCharPtr title(skype_chat_title(account, name, SkypeChatState{buddy_name.c_str(), "", ""}));
  opening_chat_name = name;
  opening_title = title.get();
  PurpleConversation *conv = serv_got_joined_chat(gc, id, name);
  opening_chat_name = opening_title = nullptr;
  if (conv == nullptr) return;
  skype_debug_info("skype", "Conv Hash Table: %d\n", GPOINTER_TO_INT(conv->data));
  skype_debug_info("skype", "chat_id: %s\n", name);
  skype_conversation_set_chat_name(conv, name);
  // The user first, then the buddy once Skype has added it.
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  if (me != nullptr) purple_conv_chat_add_user(chat, me, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_set_id(chat, id);
  add_member(gc, name, buddy_name, false);
}

// A message the user wrote here is known by its id until Skype reports it
// sent.
void note_written(PurpleConnection *gc, const std::string &id, SkypeWrittenMessage message) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || id.empty() || id.find_first_not_of("0123456789") != std::string::npos ||
      chats->written.count(id) != 0)
    return;
  if (chats->written_order.size() >= kMaxWrittenUnreported) {
    chats->written.erase(chats->written_order.front());
    chats->written_order.pop_front();
  }
  chats->written_order.push_back(id);
  chats->written[id] = std::move(message);
}

// Skype's answer "CHATMESSAGE <id> STATUS SENDING" to a message the user
// wrote here; one whose status is FAILED already was not sent.
void answered_written(PurpleConnection *gc, std::string_view reply, SkypeWrittenMessage message) {
  constexpr std::string_view kPrefix = "CHATMESSAGE ";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return;
  reply.remove_prefix(kPrefix.size());
  const std::string id(reply.substr(0, reply.find(' ')));
  constexpr std::string_view kFailed = " STATUS FAILED";
  if (reply.substr(id.size()) == kFailed) return skype_tell_message_failed(gc, message);
  note_written(gc, id, std::move(message));
}

// "Message not sent" in the chat's conversation; a notice when none shows it.
void tell_not_sent(PurpleConnection *gc, const std::string &chat_name, const std::string &text,
                   const char *reason) {
  skype_debug_info("skype", "Message to chat %s not sent\n", chat_name.c_str());
  PurpleConversation *conv = skype_conversation_of_chat(purple_connection_get_account(gc), chat_name);
  if (conv != nullptr) return skype_write_not_sent(conv, text.c_str(), reason);
  if (!skype_connection_alive(gc)) return;
  // Its window was closed meanwhile: not refused in silence all the same.
  GCharPtr primary(g_strdup_printf(_("Message not sent: \"%s\""), text.c_str()));
  purple_notify_error(gc, _("Message not sent"), primary.get(), reason);
}

// A line about the user's message in the chat's conversation, if one shows it.
void tell_about_message(PurpleConnection *gc, const std::string &chat_name, const char *format,
                        const std::string &text) {
  PurpleConversation *conv = skype_conversation_of_chat(purple_connection_get_account(gc), chat_name);
  if (conv == nullptr) return;
  GCharPtr line(g_strdup_printf(format, text.c_str()));
  skype_write_line(conv, SkypeLine::Notice, line.get());
}

}  // namespace

const char *skype_conversation_chat_name(PurpleConversation *conv) {
  if (conv == nullptr || conv->data == nullptr) return nullptr;
  return static_cast<const char *>(purple_conversation_get_data(conv, kChatIdKey));
}

void skype_conversation_set_chat_name(PurpleConversation *conv, const char *chat_name) {
  if (conv == nullptr || chat_name == nullptr) return;
  connect_conversation_signals();
  gchar *previous = static_cast<gchar *>(purple_conversation_get_data(conv, kChatIdKey));
  if (previous != nullptr && std::strcmp(previous, chat_name) == 0) return;
  purple_conversation_set_data(conv, kChatIdKey, g_strdup(chat_name));
  g_free(previous);
}

const char *skype_conversation_command_chat_name(PurpleConversation *conv) {
  const char *name = skype_conversation_chat_name(conv);
  return skype_is_valid_name(name) ? name : nullptr;
}

gchar *skype_parse_created_chat(const char *reply) {
  constexpr std::string_view kPrefix = "CHAT ";
  const std::string_view text = reply != nullptr ? reply : "";
  if (text.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  const std::string_view rest = text.substr(kPrefix.size());
  const std::string_view name = rest.substr(0, rest.find(' '));
  GCharPtr copy(skype_strdup_view(name));
  return skype_is_valid_name(copy.get()) ? copy.release() : nullptr;
}

bool skype_create_chat(PurpleConnection *gc, const char *member, SkypeChatCreated done) {
  if (member != nullptr && !skype_is_valid_name(member)) return false;
  const std::string command = member != nullptr ? std::string("CHAT CREATE ") + member : "CHAT CREATE";
  skype_request(gc, command, [done = std::move(done)](const SkypeReply &reply) {
    GCharPtr name(reply.ok() ? skype_parse_created_chat(reply.value.c_str()) : nullptr);
    done(name.get(), reply);
  });
  return true;
}

std::string skype_chat_not_created_reason(const SkypeReply &reply) {
  return reply.ok() ? std::string(_("Skype did not create the chat.")) : skype_refusal_reason(reply);
}

void skype_notify_chat_not_started(PurpleConnection *gc, const SkypeReply &reply) {
  // An answer that names no chat is told as a refusal is.
  if ((!reply.ok() && !skype_refusal_to_tell(reply)) || !skype_connection_alive(gc)) return;
  purple_notify_error(gc, _("Chat"), _("Could not start a chat"),
                      skype_chat_not_created_reason(reply).c_str());
}

void skype_show_chat_refusal(PurpleConnection *gc, const std::string &chat_name, const char *what,
                             const SkypeReply &reply) {
  if (!skype_refusal_to_tell(reply) || !skype_connection_alive(gc)) return;
  PurpleConversation *conv = skype_conversation_of_chat(purple_connection_get_account(gc), chat_name);
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) {
    skype_notify_refusal(gc, _("Chat"), what, reply);
    return;
  }
  GCharPtr line(g_strdup_printf("%s: %s", what, skype_refusal_reason(reply).c_str()));
  skype_write_line(conv, SkypeLine::Error, line.get());
}

void skype_chat_request(PurpleConnection *gc, const std::string &chat_name,
                        const std::string &command, const std::string &what, SkypeReplyHandler then) {
  skype_request(gc, command, [gc, chat_name, what, then = std::move(then)](const SkypeReply &reply) {
    skype_show_chat_refusal(gc, chat_name, what.c_str(), reply);
    if (then && skype_connection_alive(gc)) then(reply);
  });
}

void skype_send_chat_message(PurpleConnection *gc, const char *chat_name, const char *text) {
  // The whole text is the one argument of a fixed format: one command.
  GCharPtr command(g_strdup_printf("CHATMESSAGE %s %s", chat_name, text));
  skype_request(gc, command.get(),
                [gc, name = std::string(chat_name), typed = std::string(text)](const SkypeReply &reply) {
                  if (reply.ok()) return answered_written(gc, reply.value, {name, typed});
                  if (reply.outcome == SkypeOutcome::TimedOut) {
                    // Skype may still send it: the user is not told it failed,
                    // so that it is not sent twice.
                    if (SkypeChats *chats = chats_of(gc)) {
                      if (chats->unconfirmed.size() >= kMaxUnconfirmed) chats->unconfirmed.pop_front();
                      chats->unconfirmed.emplace_back(name, typed);
                    }
                    return tell_about_message(
                        gc, name,
                        _("Not confirmed yet: \"%s\"\nSkype did not answer in time. It may still "
                          "send the message: do not send it again."),
                        typed);
                  }
                  if (skype_refusal_to_tell(reply))
                    tell_not_sent(gc, name, typed, skype_refusal_reason(reply).c_str());
                });
}

void skype_write_not_sent(PurpleConversation *conv, const char *text, const char *reason) {
  GCharPtr line(g_strdup_printf(_("Message not sent: \"%s\"\n%s"), text, reason));
  skype_write_line(conv, SkypeLine::Error, line.get());
}

bool skype_has_unconfirmed_messages(PurpleConnection *gc) {
  const SkypeChats *chats = skype_session_find(&SkypeSession::chats, skype_session_of(gc));
  return chats != nullptr && !chats->unconfirmed.empty();
}

bool skype_settle_unconfirmed_message(PurpleConnection *gc, const char *id, const char *status,
                                      const std::string &chat_name, const std::string &text) {
  SkypeChats *chats = skype_session_find(&SkypeSession::chats, skype_session_of(gc));
  // A message known by its id is another one, written here too.
  if (chats == nullptr || id == nullptr || status == nullptr || chats->written.count(id) != 0)
    return false;
  auto &unconfirmed = chats->unconfirmed;
  const auto found = std::find(unconfirmed.begin(), unconfirmed.end(), std::make_pair(chat_name, text));
  if (found == unconfirmed.end()) return false;
  unconfirmed.erase(found);
  SkypeWrittenMessage message{chat_name, text, true};
  if (std::strcmp(status, "SENDING") == 0) note_written(gc, id, std::move(message));
  else if (std::strcmp(status, "FAILED") == 0) skype_tell_message_failed(gc, message);
  else skype_tell_message_sent(gc, message);
  return true;
}

void skype_tell_message_sent(PurpleConnection *gc, const SkypeWrittenMessage &message) {
  if (message.unconfirmed)
    tell_about_message(gc, message.chat_name, _("Sent after all: \"%s\""), message.text);
}

void skype_tell_message_failed(PurpleConnection *gc, const SkypeWrittenMessage &message) {
  tell_not_sent(gc, message.chat_name, message.text, _("Skype could not send it."));
}

const char *skype_member_display_name(PurpleAccount *account, const char *name) {
  if (account == nullptr || name == nullptr) return name;
  // As libpurple names the user among a chat's members.
  if (g_strcmp0(name, skype_get_account_username(account)) == 0) {
    const char *alias = purple_account_get_alias(account);
    return alias != nullptr && alias[0] != '\0' ? alias : name;
  }
  PurpleBuddy *buddy = purple_find_buddy(account, name);
  return buddy != nullptr ? purple_buddy_get_contact_alias(buddy) : name;
}

gchar *skype_chat_title(PurpleAccount *account, const char *chat_name, const SkypeChatState &state) {
  if (state.friendly_name != nullptr && state.friendly_name[0] != '\0')
    return g_strdup(state.friendly_name);
  if (state.topic != nullptr && state.topic[0] != '\0') return g_strdup(state.topic);
  const char *me = account != nullptr ? skype_get_account_username(account) : nullptr;
  GString *title = g_string_new(nullptr);
  GStrvPtr names(g_strsplit(state.members != nullptr ? state.members : "", " ", -1));
  for (gchar **name = names.get(); *name != nullptr; ++name) {
    if (**name == '\0' || g_strcmp0(*name, me) == 0) continue;
    if (title->len != 0) g_string_append(title, ", ");
    g_string_append(title, skype_member_display_name(account, *name));
  }
  if (title->len == 0) g_string_assign(title, chat_name != nullptr ? chat_name : "");
  return g_string_free(title, FALSE);
}

PurpleConversation *skype_open_group_chat(PurpleConnection *gc, int id, const char *chat_name,
                                          const SkypeChatState &state) {
  connect_conversation_signals();
  PurpleAccount *account = purple_connection_get_account(gc);
  GCharPtr title(skype_chat_title(account, chat_name, state));
  opening_chat_name = chat_name;
  opening_title = title.get();
  PurpleConversation *conv = serv_got_joined_chat(gc, id, chat_name);
  opening_chat_name = opening_title = nullptr;
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) return nullptr;
  skype_conversation_set_chat_name(conv, chat_name);
  PurpleChat *node = chat_node(account, chat_name);
  if (!named_by_user(node)) {
    if (g_strcmp0(purple_conversation_get_title(conv), title.get()) != 0)
      purple_conversation_set_title(conv, title.get());
    name_node(node, title.get());
  }
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  purple_conv_chat_clear_users(chat);  // a rejoined chat lists its members anew
  add_members_quietly(chat, state.members);
  const char *topic = state.topic != nullptr ? state.topic : "";
  purple_conv_chat_set_topic(chat, purple_account_get_username(account), topic);
  skype_debug_info("skype", "set topic to: %s\n", topic);
  if (topic[0] != '\0') {
    GCharPtr line(g_strdup_printf(_("current topic is: %s"), topic));
    GCharPtr markup(skype_strdup_withhtml(line.get()));
    purple_conversation_write(conv, nullptr, markup.get(), PURPLE_MESSAGE_SYSTEM, time(nullptr));
  }
  return conv;
}

namespace {

// The chat's title as Skype's state gives it, in its window and its node,
// unless the user named the chat. Nothing better than the chat's name (a
// chat left has no members): the readable title it has stays.
void retitle(PurpleConversation *conv, const SkypeChatState &state) {
  PurpleAccount *account = purple_conversation_get_account(conv);
  const char *chat_name = purple_conversation_get_name(conv);
  PurpleChat *node = chat_node(account, chat_name);
  if (named_by_user(node)) return;
  GCharPtr title(skype_chat_title(account, chat_name, state));
  if (g_strcmp0(title.get(), chat_name) == 0 && g_strcmp0(purple_conversation_get_title(conv), chat_name) != 0)
    return;
  purple_conversation_set_title(conv, title.get());
  name_node(node, title.get());
}

}  // namespace

void skype_follow_friendly_name(PurpleConversation *conv, const char *friendly_name) {
  if (conv == nullptr || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) return;
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  std::string members;
  for (GList *user = purple_conv_chat_get_users(chat); user != nullptr; user = user->next)
    (members += purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy *>(user->data))) += ' ';
  retitle(conv, SkypeChatState{members.c_str(), purple_conv_chat_get_topic(chat), friendly_name});
}

void skype_show_bookmarked_chats(PurpleAccount *account) {
  PurpleConnection *gc = account != nullptr ? purple_account_get_connection(account) : nullptr;
  if (gc == nullptr) return;
  skype_request(gc, "SEARCH BOOKMARKEDCHATS", [gc](const SkypeReply &reply) {
    constexpr std::string_view kChats = "CHATS ";
    const std::string_view text = reply.value_or_empty();
    if (!skype_connection_alive(gc) || text.substr(0, kChats.size()) != kChats) return;
    GStrvPtr names = skype_split_list(text.substr(kChats.size()));
    for (gchar **name = names.get(); *name != nullptr; ++name) {
      if (!skype_is_valid_name(*name)) continue;
      skype_query_wave(gc, chat_property_queries(*name),
                       [gc, chat_name = std::string(*name)](const std::vector<SkypeReply> &properties) {
                         if (skype_connection_alive(gc)) add_bookmark(gc, chat_name.c_str(), properties);
                       });
    }
  });
}

void skype_note_undescribed_chat(PurpleConnection *gc, const char *chat_name) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || chat_name == nullptr) return;
  if (chats->undescribed.size() >= kMaxUnconfirmed) chats->undescribed.clear();
  chats->undescribed.insert(chat_name);
}

void skype_chat_members_reported(PurpleConnection *gc, const char *chat_name, const char *members) {
  SkypeChats *chats = chats_of(gc);
  PurpleConvChat *chat = chat_name != nullptr ? chat_of(gc, chat_name) : nullptr;
  if (chats == nullptr || chat == nullptr || chats->undescribed.count(chat_name) == 0) return;
  std::string believed;
  GStrvPtr names(g_strsplit(members != nullptr ? members : "", " ", -1));
  for (gchar **name = names.get(); *name != nullptr; ++name)
    if (skype_is_skype_name(*name)) (believed += *name) += ' ';
  if (believed.empty()) return;
  chats->undescribed.erase(chat_name);
  add_members_quietly(chat, believed.c_str());
  // Titled by its members now, in Skype's order, unless a topic says more.
  retitle(purple_conv_chat_get_conversation(chat),
          SkypeChatState{believed.c_str(), purple_conv_chat_get_topic(chat), ""});
}

void skype_describe_chat(PurpleConnection *gc, const char *chat_name) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || chat_name == nullptr || chats->undescribed.count(chat_name) == 0 ||
      !chats->describing.insert(chat_name).second)
    return;
  skype_query_wave(gc, chat_property_queries(chat_name),
                   [gc, chat_name = std::string(chat_name)](const std::vector<SkypeReply> &replies) {
                     if (!skype_connection_alive(gc)) return;
                     SkypeChats *asked = chats_of(gc);
                     if (asked != nullptr) asked->describing.erase(chat_name);
                     PurpleConvChat *chat = chat_of(gc, chat_name);
                     const ChatProperties properties = properties_of(replies);
                     if (chat == nullptr || properties.members.empty()) return;
                     const char *topic = properties.topic.get();
                     const char *shown = purple_conv_chat_get_topic(chat);
                     if (topic[0] != '\0' && (shown == nullptr || shown[0] == '\0'))
                       purple_conv_chat_set_topic(chat, nullptr, topic);
                     skype_chat_members_reported(gc, chat_name.c_str(), properties.members.c_str());
                     retitle(purple_conv_chat_get_conversation(chat), properties.state());
                   });
}

// --- the room list ---------------------------------------------------------------

// The host's room list while it is filled: a reference of its own, kept
// until the last chat's answer (or the end of the requests' connection).
struct SkypeRoomlistFill {
  PurpleRoomlist *list;
  bool cancelled = false;
  std::size_t waiting = 0;  // chats whose properties are on their way
  explicit SkypeRoomlistFill(PurpleRoomlist *room_list) : list(room_list) {
    purple_roomlist_ref(list);
    list->proto_data = this;
  }
  SkypeRoomlistFill(const SkypeRoomlistFill &) = delete;
  SkypeRoomlistFill &operator=(const SkypeRoomlistFill &) = delete;
  ~SkypeRoomlistFill() {
    list->proto_data = nullptr;
    if (purple_roomlist_get_in_progress(list)) purple_roomlist_set_in_progress(list, FALSE);
    purple_roomlist_unref(list);
  }
};

namespace {

// Field names: bitlbee's "chat list" shows a field named "description" as
// the topic column and the room's name as the title it joins by.
constexpr const char *kRoomTitleField = "description";
constexpr const char *kRoomMembersField = "members";

// The chats a "SEARCH ...CHATS" answer names ("CHATS a, b"), appended to
// `names` unless there already.
void add_searched_chats(const SkypeReply &reply, std::vector<std::string> &names) {
  constexpr std::string_view kChats = "CHATS ";
  const std::string_view text = reply.value_or_empty();
  if (text.substr(0, kChats.size()) != kChats) return;
  GStrvPtr found = skype_split_list(text.substr(kChats.size()));
  for (gchar **name = found.get(); *name != nullptr; ++name)
    if (skype_is_valid_name(*name) && std::find(names.begin(), names.end(), *name) == names.end())
      names.emplace_back(*name);
}

void add_room(PurpleAccount *account, SkypeRoomlistFill &fill, const std::string &chat_name,
              const std::vector<SkypeReply> &replies) {
  if (fill.cancelled || any_lost(replies) || !replies[0].ok() ||
      is_dialog_status(replies[0].value_or_empty()))
    return;
  const ChatProperties properties = properties_of(replies);
  GCharPtr title(skype_chat_title(account, chat_name.c_str(), properties.state()));
  int members = 0;
  GStrvPtr names(g_strsplit(properties.members.c_str(), " ", -1));
  for (gchar **name = names.get(); *name != nullptr; ++name) members += skype_is_skype_name(*name) ? 1 : 0;
  PurpleRoomlistRoom *room = purple_roomlist_room_new(PURPLE_ROOMLIST_ROOMTYPE_ROOM, chat_name.c_str(), nullptr);
  // In the order of the fields; the first, hidden, is what a join takes.
  purple_roomlist_room_add_field(fill.list, room, chat_name.c_str());
  purple_roomlist_room_add_field(fill.list, room, title.get());
  purple_roomlist_room_add_field(fill.list, room, GINT_TO_POINTER(members));
  purple_roomlist_room_add(fill.list, room);
}

void room_done(SkypeRoomlistFill &fill) {
  if (--fill.waiting == 0 && purple_roomlist_get_in_progress(fill.list))
    purple_roomlist_set_in_progress(fill.list, FALSE);
}

}  // namespace

PurpleRoomlist *skype_roomlist_get_list(PurpleConnection *gc) {
  if (gc == nullptr) return nullptr;
  PurpleAccount *account = purple_connection_get_account(gc);
  PurpleRoomlist *list = purple_roomlist_new(account);
  GList *fields = nullptr;
  fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING, "", kChatIdKey, TRUE));
  fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING, _("Title"),
                                                           kRoomTitleField, FALSE));
  fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_INT, _("Members"),
                                                           kRoomMembersField, FALSE));
  purple_roomlist_set_fields(list, fields);
  purple_roomlist_set_in_progress(list, TRUE);
  // The chats the user took part in lately, then those bookmarked; each is
  // listed once Skype has described it, dialogs left out (they are joined
  // by writing to the contact).
  auto fill = std::make_shared<SkypeRoomlistFill>(list);
  fill->waiting = 1;  // the searches
  skype_request_wave(
      gc, {{"SEARCH RECENTCHATS", false}, {"SEARCH BOOKMARKEDCHATS", false}},
      [gc, account, fill](const std::vector<SkypeReply> &searches) {
        std::vector<std::string> names;
        for (const SkypeReply &search : searches) add_searched_chats(search, names);
        if (!fill->cancelled && skype_connection_alive(gc))
          for (const std::string &name : names) {
            ++fill->waiting;
            skype_query_wave(gc, chat_property_queries(name.c_str()),
                             [account, fill, name](const std::vector<SkypeReply> &properties) {
                               add_room(account, *fill, name, properties);
                               room_done(*fill);
                             });
          }
        room_done(*fill);
      });
  // libpurple's reference goes to the host, which releases it.
  purple_roomlist_unref(list);
  return list;
}

void skype_roomlist_cancel(PurpleRoomlist *list) {
  if (list == nullptr) return;
  if (auto *fill = static_cast<SkypeRoomlistFill *>(list->proto_data)) fill->cancelled = true;
  purple_roomlist_set_in_progress(list, FALSE);
}

bool skype_take_join_id(PurpleConnection *gc, const char *chat_name, int &id) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || chat_name == nullptr || chats->pending_joins.erase(chat_name) == 0)
    return false;
  id = skype_next_chat_id();
  return true;
}

int skype_next_chat_id() { return next_chat_id++; }

bool skype_take_written_message(PurpleConnection *gc, const char *id, SkypeWrittenMessage &message) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || id == nullptr) return false;
  const auto found = chats->written.find(id);
  if (found == chats->written.end()) return false;
  message = std::move(found->second);
  chats->written.erase(found);
  chats->written_order.erase(std::find(chats->written_order.begin(), chats->written_order.end(), id));
  return true;
}

bool skype_take_own_topic_change(PurpleConnection *gc, const char *chat_name, const char *topic) {
  SkypeChats *chats = chats_of(gc);
  if (chats == nullptr || chat_name == nullptr || topic == nullptr) return false;
  return chats->own_topic_changes.erase({chat_name, topic}) != 0;
}

GList *skype_join_chat_info(PurpleConnection *) {
  auto *entry = g_new0(struct proto_chat_entry, 1);
  // What a chat link or the chat's properties in Skype show as its name.
  entry->label = _("Skype chat name (#.../$...)");
  entry->identifier = kChatIdKey;
  entry->required = TRUE;
  return g_list_append(nullptr, entry);
}

GHashTable *skype_chat_info_defaults(PurpleConnection *, const char *chat_name) {
  return chat_components(chat_name);
}

void skype_join_chat(PurpleConnection *gc, GHashTable *data) {
  const char *name =
      data != nullptr ? static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)) : nullptr;
  if (gc == nullptr || name == nullptr) return;
  GCharPtr name_copy(g_strstrip(g_strdup(name)));  // pasted with a space around it
  const std::string chat_name = name_copy.get();
  if (!skype_is_valid_name(chat_name.c_str())) {
    join_refused(gc, chat_name.c_str(), _("A Skype chat name is one word, such as #alice/$bob;1a2b3c."));
    return;
  }
  // The conversation opens once Skype has let the user in and said who is
  // there: a refusal leaves no window behind, only its reason.
  skype_request(gc, "ALTER CHAT " + chat_name + " JOIN", [gc, chat_name](const SkypeReply &reply) {
    if (!skype_connection_alive(gc)) return;
    if (!reply.ok()) {
      if (skype_refusal_to_tell(reply))
        join_refused(gc, chat_name.c_str(), skype_refusal_reason(reply).c_str());
      return;
    }
    PurpleConversation *open = skype_conversation_of_chat(purple_connection_get_account(gc), chat_name);
    SkypeChats *chats = chats_of(gc);
    if (chats != nullptr &&
        (open == nullptr || purple_conversation_get_type(open) != PURPLE_CONV_TYPE_CHAT)) {
      if (chats->pending_joins.size() >= kMaxUnconfirmed) chats->pending_joins.clear();
      chats->pending_joins.insert(chat_name);
    }
    skype_query_wave(gc, chat_property_queries(chat_name.c_str()),
                     [gc, chat_name](const std::vector<SkypeReply> &properties) {
                       if (skype_connection_alive(gc)) open_joined_chat(gc, chat_name.c_str(), properties);
                     });
  });
}

char *skype_get_chat_name(GHashTable *data) {
  if (data == nullptr) return nullptr;
  return g_strdup(static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)));
}

void skype_chat_invite(PurpleConnection *gc, int id, const char *, const char *who) {
  PurpleConversation *conv = chat_conversation(gc, id);
  const char *name = skype_conversation_command_chat_name(conv);
  if (name == nullptr || !skype_is_valid_name(who)) return;
  add_member(gc, name, who, true);
}

int skype_chat_send(PurpleConnection *gc, int id, const char *message, PurpleMessageFlags) {
  GCharPtr text(skype_outgoing_text(message));
  PurpleConversation *conv = chat_conversation(gc, id);
  skype_debug_info("skype", "chat_send; conv: %d, conv->data: %d, id: %d\n", GPOINTER_TO_INT(conv),
                   conv != nullptr ? GPOINTER_TO_INT(conv->data) : 0, id);
  const char *name = skype_conversation_command_chat_name(conv);
  skype_debug_info("skype", "chat_id: %s\n", name != nullptr ? name : "(none)");
  if (name == nullptr) {
    // libpurple would only log the failure: the user is told here instead.
    if (conv == nullptr) return -ENOTCONN;
    skype_write_line(conv, SkypeLine::Error, _("Not sent: this conversation shows no Skype chat."));
    return 0;
  }
  if (text.get()[0] == '\0') return 0;
  if (skype_host_is_bitlbee() && ran_typed_command(conv, text.get())) return 0;
  skype_send_chat_message(gc, name, text.get());
  return 1;
}

char *skype_cb_real_name(PurpleConnection *gc, int, const char *who) {
  // libpurple wants the name at once: what the buddy list knows, else none
  // (libpurple then shows the Skype name).
  if (gc == nullptr || who == nullptr) return nullptr;
  PurpleBuddy *buddy = purple_find_buddy(purple_connection_get_account(gc), who);
  const char *alias = buddy != nullptr ? purple_buddy_get_server_alias(buddy) : nullptr;
  return alias != nullptr && *alias != '\0' ? g_strdup(alias) : nullptr;
}

void skype_set_chat_topic(PurpleConnection *gc, int id, const char *topic) {
  const char *name = command_chat_name(gc, id);
  if (name == nullptr) return;
  GCharPtr clean(skype_strip_message_controls(topic != nullptr ? topic : ""));
  const std::string chat_name = name;
  const std::string new_topic = clean.get();
  PurpleConvChat *chat = PURPLE_CONV_CHAT(chat_conversation(gc, id));
  const char *shown = purple_conv_chat_get_topic(chat);
  // A refused change puts back the topic it replaced, unless another came meanwhile.
  skype_chat_request(gc, chat_name, "ALTER CHAT " + chat_name + " SETTOPIC " + new_topic,
                     _("Could not change the topic"),
                     [gc, chat_name, new_topic, previous = std::string(shown != nullptr ? shown : "")](
                         const SkypeReply &reply) {
                       if (!skype_refusal_to_tell(reply)) return;
                       skype_take_own_topic_change(gc, chat_name.c_str(), new_topic.c_str());
                       PurpleConvChat *refused = chat_of(gc, chat_name);
                       if (refused != nullptr &&
                           g_strcmp0(purple_conv_chat_get_topic(refused), new_topic.c_str()) == 0)
                         purple_conv_chat_set_topic(refused, nullptr, previous.c_str());
                     });
  if (SkypeChats *chats = chats_of(gc)) {
    // Changes Skype never reports must not pile up.
    if (chats->own_topic_changes.size() >= kMaxUnconfirmed) chats->own_topic_changes.clear();
    chats->own_topic_changes.emplace(chat_name, new_topic);
  }
  write_topic_line(gc, id, purple_account_get_username(purple_connection_get_account(gc)),
                   new_topic.c_str());
  purple_conv_chat_set_topic(chat, nullptr, new_topic.c_str());
}

void skype_chat_leave(PurpleConnection *gc, int id) {
  // The departure shows when Skype reports it; a refusal stands in the chat.
  if (const char *name = command_chat_name(gc, id))
    skype_chat_request(gc, name, std::string("ALTER CHAT ") + name + " LEAVE",
                       _("Could not leave the chat"));
}

void skype_initiate_chat(PurpleBlistNode *node, gpointer) {
  if (node == nullptr || !PURPLE_BLIST_NODE_IS_BUDDY(node)) return;
  PurpleBuddy *buddy = PURPLE_BUDDY(node);
  PurpleAccount *account = purple_buddy_get_account(buddy);
  PurpleConnection *gc = purple_account_get_connection(account);
  const char *buddy_name = purple_buddy_get_name(buddy);
  if (gc == nullptr || !skype_is_valid_name(buddy_name)) return;
  // The chat opens when Skype has created it.
  skype_create_chat(gc, nullptr, [gc, buddy = std::string(buddy_name)](const char *name,
                                                                       const SkypeReply &reply) {
    if (name != nullptr)
      open_started_chat(gc, name, buddy);
    else
      skype_notify_chat_not_started(gc, reply);
  });
}

PurpleConversation *skype_conversation_of_chat(PurpleAccount *account, const std::string &chat_name) {
  for (GList *item = purple_get_conversations(); item != nullptr; item = item->next) {
    auto *conv = static_cast<PurpleConversation *>(item->data);
    if (purple_conversation_get_account(conv) != account) continue;
    const char *name = skype_conversation_chat_name(conv);
    if (name != nullptr && chat_name == name) return conv;
  }
  return nullptr;
}
