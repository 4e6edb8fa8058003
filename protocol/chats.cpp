// Group chats and the tie between conversations and Skype chats.
//
// libpurple names an open chat by an integer id that the protocol picks.
// Three counters hand them out: from 0 for chats opened by an incoming
// message (events/message_events.cpp), from 1000 for chats started with a
// buddy and from 2000 for chats joined from the join dialog.
#include "protocol/chats.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/plugin_id.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "protocol/refusals.h"

#include <notify.h>
#include <server.h>
#include <util.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// Ties libpurple conversations to Skype chats by storing the chat name in each conversation's data
// table under this key. libpurple passes a connection and an integer id; the id leads to the
// conversation, the conversation to the stored name, and the name goes into the text command.
// Creating, joining and sending a message act on Skype's reply in a callback, while invite, topic
// and leave are sent without reading one. A chat therefore needs its name stored before those
// id-based calls can do anything.
constexpr const char *kChatIdKey = "chat_id";

// Each new chat takes the current value and raises it, so the first two chats started with a buddy
// get 1000 and 1001. All accounts share the counters and nothing resets them.
int initiate_chat_number = 1000;
int join_chat_number = 2000;
// Set once the cleanup handler is connected, so that storing further names does not connect it
// again.
bool freeing_chat_names = false;

// libpurple frees a conversation's data table but not its values.
void free_chat_name_cb(PurpleConversation *conv, gpointer) {
  // The signal fires for every conversation, also those without a chat name; the lookup then gives
  // NULL, which g_free ignores.
  g_free(purple_conversation_get_data(conv, kChatIdKey));
  // Clearing the entry keeps later handlers of the same signal from reading the freed string.
  purple_conversation_set_data(conv, kChatIdKey, nullptr);
}

void free_chat_names_with_conversations() {
  if (freeing_chat_names) return;
  freeing_chat_names = true;
  static int handle;
  // libpurple disconnects a plugin's signals by this handle when it unloads the plugin. Without a
  // plugin record, the address of the static variable serves as a unique handle.
  void *owner = this_plugin != nullptr ? static_cast<void *>(this_plugin) : &handle;
  purple_signal_connect(purple_conversations_get_handle(), "deleting-conversation", owner,
                        PURPLE_CALLBACK(free_chat_name_cb), nullptr);
}

PurpleConversation *chat_conversation(PurpleConnection *gc, int id) {
  return gc != nullptr ? purple_find_chat(gc, id) : nullptr;
}

const char *command_chat_name(PurpleConnection *gc, int id) {
  return skype_conversation_command_chat_name(chat_conversation(gc, id));
}

// Only displays the change in the local conversation; the command to Skype is the caller's job.
void write_topic_line(PurpleConnection *gc, int id, const char *who, const char *topic) {
  GCharPtr line(g_strdup_printf(_("%s has changed the topic to: %s"), who, topic));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  serv_got_chat_in(gc, id, who, PURPLE_MESSAGE_SYSTEM, markup.get(), time(nullptr));
}

// The conversation of this account that shows the Skype chat, or NULL.
PurpleConversation *conversation_of_chat(PurpleAccount *account, const std::string &chat_name) {
  for (GList *item = purple_get_conversations(); item != nullptr; item = item->next) {
    auto *conv = static_cast<PurpleConversation *>(item->data);
    // Two accounts can be in the same Skype chat, so the name alone would not pick the right
    // window.
    if (purple_conversation_get_account(conv) != account) continue;
    const char *name = skype_conversation_chat_name(conv);
    if (name != nullptr && chat_name == name) return conv;
  }
  return nullptr;
}

// The open chat conversation with this id, when it still shows this chat.
PurpleConversation *chat_still_open(PurpleConnection *gc, int id, const std::string &chat_name) {
  // A closed chat gives NULL here, and the name lookup passes that on as NULL, so one test below
  // covers both a closed and a renamed conversation.
  PurpleConversation *conv = chat_conversation(gc, id);
  const char *name = skype_conversation_chat_name(conv);
  return name != nullptr && chat_name == name ? conv : nullptr;
}

// The chat with the buddy that Skype created for it: the conversation opens
// with the user and the buddy as members.
void open_started_chat(PurpleConnection *gc, const char *name, const std::string &buddy_name) {
  PurpleAccount *account = purple_connection_get_account(gc);
  const int id = initiate_chat_number++;
  PurpleConversation *conv = serv_got_joined_chat(gc, id, name);
  // Without a conversation the buddy is not invited either; the id stays used up.
  if (conv == nullptr) return;
  skype_send_message_nowait("ALTER CHAT %s ADDMEMBERS %s", name, buddy_name.c_str());
  skype_debug_info("skype", "Conv Hash Table: %d\n", GPOINTER_TO_INT(conv->data));
  skype_debug_info("skype", "chat_id: %s\n", name);
  // The name is lent by the reply callback, so the conversation needs its own copy, and later
  // calls that arrive with only the id find the chat through it.
  skype_conversation_set_chat_name(conv, name);
  PurpleConvChat *chat = PURPLE_CONV_CHAT(conv);
  if (const char *me = skype_get_account_username(account))
    purple_conv_chat_add_user(chat, me, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_add_user(chat, buddy_name.c_str(), nullptr, PURPLE_CBFLAGS_NONE, FALSE);
  purple_conv_chat_set_id(chat, id);
}

}  // namespace

// The returned string still belongs to the conversation: it is valid until the name is replaced or
// the conversation is deleted. Callers that need it in a later callback copy it.
const char *skype_conversation_chat_name(PurpleConversation *conv) {
  if (conv == nullptr || conv->data == nullptr) return nullptr;
  return static_cast<const char *>(purple_conversation_get_data(conv, kChatIdKey));
}

void skype_conversation_set_chat_name(PurpleConversation *conv, const char *chat_name) {
  if (conv == nullptr || chat_name == nullptr) return;
  free_chat_names_with_conversations();
  gchar *previous = static_cast<gchar *>(purple_conversation_get_data(conv, kChatIdKey));
  // An unchanged name leaves the stored string alone, so pointers handed out earlier stay valid.
  if (previous != nullptr && std::strcmp(previous, chat_name) == 0) return;
  // The new copy goes in before the old one is freed, so the table never holds a freed pointer.
  purple_conversation_set_data(conv, kChatIdKey, g_strdup(chat_name));
  g_free(previous);
}

// Use this one, not the plain getter, when building a command: a name that fails the check would
// not stand as a single word in it.
const char *skype_conversation_command_chat_name(PurpleConversation *conv) {
  const char *name = skype_conversation_chat_name(conv);
  return skype_is_valid_name(name) ? name : nullptr;
}

// Returns a new string that the caller frees, or NULL. "CHAT #a/$b;1 STATUS DIALOG" gives
// "#a/$b;1"; a reply with another prefix, or with nothing after "CHAT ", gives NULL.
gchar *skype_parse_created_chat(const char *reply) {
  constexpr std::string_view kPrefix = "CHAT ";
  const std::string_view text = reply != nullptr ? reply : "";
  if (text.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  const std::string_view rest = text.substr(kPrefix.size());
  const std::string_view name = rest.substr(0, rest.find(' '));
  GCharPtr copy(skype_strdup_view(name));
  return skype_is_valid_name(copy.get()) ? copy.release() : nullptr;
}

// False means the member name was refused, nothing was sent and `done` will not run. A NULL member
// creates a chat without naming anyone.
bool skype_create_chat(PurpleConnection *gc, const char *member, SkypeChatCreated done) {
  if (member != nullptr && !skype_is_valid_name(member)) return false;
  const std::string command = member != nullptr ? std::string("CHAT CREATE ") + member : "CHAT CREATE";
  skype_request(gc, command, [done = std::move(done)](const SkypeReply &reply) {
    // The name is freed when this callback returns, so `done` must copy what it keeps. A NULL name
    // with an ok reply means Skype answered but no usable chat name could be read.
    GCharPtr name(reply.ok() ? skype_parse_created_chat(reply.value.c_str()) : nullptr);
    done(name.get(), reply);
  });
  return true;
}

void skype_send_chat_message(PurpleConnection *gc, const char *chat_name, const char *text) {
  // The whole text is the one argument of a fixed format: one command.
  GCharPtr command(g_strdup_printf("CHATMESSAGE %s %s", chat_name, text));
  skype_request(gc, command.get(),
                [gc, name = std::string(chat_name), typed = std::string(text)](const SkypeReply &reply) {
                  // Only a refusal or a timeout is reported to the user; other outcomes end
                  // quietly here.
                  if (reply.outcome != SkypeOutcome::Error && reply.outcome != SkypeOutcome::TimedOut)
                    return;
                  skype_debug_info("skype", "Message to chat %s not sent\n", name.c_str());
                  // Searched by name because the window may have been closed, or opened, since the
                  // message was sent.
                  PurpleConversation *conv =
                      conversation_of_chat(purple_connection_get_account(gc), name);
                  if (conv != nullptr)
                    skype_write_not_sent(conv, typed.c_str(), skype_refusal_reason(reply).c_str());
                });
}

void skype_write_not_sent(PurpleConversation *conv, const char *text, const char *reason) {
  GCharPtr line(g_strdup_printf(_("Message not sent: \"%s\"\n%s"), text, reason));
  GCharPtr markup(skype_strdup_withhtml(line.get()));
  purple_conversation_write(conv, nullptr, markup.get(), PURPLE_MESSAGE_ERROR, time(nullptr));
}

GList *skype_join_chat_info(PurpleConnection *) {
  auto *entry = g_new0(struct proto_chat_entry, 1);
  entry->label = _("Skype Name");
  // The dialog's answers come back in a hash table under this identifier, which skype_join_chat
  // and skype_get_chat_name look up, so all three must use the same key.
  entry->identifier = kChatIdKey;
  entry->required = TRUE;
  return g_list_append(nullptr, entry);
}

void skype_join_chat(PurpleConnection *gc, GHashTable *data) {
  const char *name =
      data != nullptr ? static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)) : nullptr;
  if (gc == nullptr || !skype_is_valid_name(name)) return;
  // Chosen before the request so that the reply callback can capture it and find the conversation
  // again.
  const int id = join_chat_number++;
  // The conversation opens at once; a refusal closes it again, with the reason.
  skype_request(gc, std::string("ALTER CHAT ") + name + " JOIN",
                [gc, id, chat_name = std::string(name)](const SkypeReply &reply) {
                  // A timeout is no refusal: the conversation then stays open.
                  if (reply.outcome != SkypeOutcome::Error) return;
                  skype_notify_refusal(gc, _("Chat"), _("Could not join the chat"), reply);
                  // The user may have closed the chat before the refusal came, so only a
                  // conversation still showing this chat is closed.
                  if (chat_still_open(gc, id, chat_name) != nullptr) serv_got_chat_left(gc, id);
                });
  PurpleConversation *conv = serv_got_joined_chat(gc, id, name);
  skype_conversation_set_chat_name(conv, name);
}

char *skype_get_chat_name(GHashTable *data) {
  if (data == nullptr) return nullptr;
  // g_strdup turns a missing entry into NULL; otherwise the caller owns the copy.
  return g_strdup(static_cast<const char *>(g_hash_table_lookup(data, kChatIdKey)));
}

void skype_chat_invite(PurpleConnection *gc, int id, const char *, const char *who) {
  PurpleConversation *conv = chat_conversation(gc, id);
  const char *name = skype_conversation_command_chat_name(conv);
  if (name == nullptr || !skype_is_valid_name(who)) return;
  skype_send_message_nowait("ALTER CHAT %s ADDMEMBERS %s", name, who);
  // The member is shown at once, without waiting for Skype's answer; TRUE marks a new arrival.
  purple_conv_chat_add_user(PURPLE_CONV_CHAT(conv), who, nullptr, PURPLE_CBFLAGS_NONE, TRUE);
}

// Returns a negative errno when the id leads to no usable chat, 0 when no text is left after
// stripping the markup, and 1 once the message is handed over. A later failure shows up in the
// conversation, not in this result. For example, "<b>hi</b>" is sent as "hi".
int skype_chat_send(PurpleConnection *gc, int id, const char *message, PurpleMessageFlags) {
  GCharPtr text(purple_markup_strip_html(message != nullptr ? message : ""));
  PurpleConversation *conv = chat_conversation(gc, id);
  skype_debug_info("skype", "chat_send; conv: %d, conv->data: %d, id: %d\n", GPOINTER_TO_INT(conv),
                   conv != nullptr ? GPOINTER_TO_INT(conv->data) : 0, id);
  const char *name = skype_conversation_command_chat_name(conv);
  skype_debug_info("skype", "chat_id: %s\n", name != nullptr ? name : "(none)");
  if (name == nullptr) return -ENOTCONN;
  if (text.get()[0] == '\0') return 0;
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
  // An empty text still goes out, as a SETTOPIC with no topic after it.
  if (topic == nullptr) topic = "";
  skype_send_message_nowait("ALTER CHAT %s SETTOPIC %s", name, topic);
  write_topic_line(gc, id, purple_account_get_username(purple_connection_get_account(gc)), topic);
  // The conversation exists at this point, since its chat name was found through the same id.
  purple_conv_chat_set_topic(PURPLE_CONV_CHAT(chat_conversation(gc, id)), nullptr, topic);
}

// Only asks Skype to leave; the conversation is not closed here, and an id without a usable chat
// name is ignored.
void skype_chat_leave(PurpleConnection *gc, int id) {
  if (const char *name = command_chat_name(gc, id))
    skype_send_message_nowait("ALTER CHAT %s LEAVE", name);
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
    if (name != nullptr) {
      open_started_chat(gc, name, buddy);
    } else if (reply.ok()) {
      purple_notify_error(gc, _("Chat"), _("Could not start a chat"),
                          _("Skype did not create the chat."));
    } else {
      skype_notify_refusal(gc, _("Chat"), _("Could not start a chat"), reply);
    }
  });
}
