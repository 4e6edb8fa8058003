// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/chats.h"

#include "sim/text_util.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace sim {
namespace {

// Keeps the simulated chats and their messages in the state's object tables and answers the client
// commands that read or change them. chat_command splits a command and hands it to a helper; those
// that change a chat call the same functions that act for contacts, with the own user as the
// actor. Each such function checks the request first, then sets properties, adds a message and
// returns a ChatChange with an error or the notifications. Notifications depend on whether the own
// user is a member, so membership is read before a removal takes effect. Members are stored as one
// space-separated text and split again on each use.
constexpr std::string_view kDialog = "DIALOG";
// Recognised by is_dialog, but not assigned by the functions here; a chat can have it only if its
// STATUS was set elsewhere.
constexpr std::string_view kLegacyDialog = "LEGACY_DIALOG";
// STATUS describes the own user's place in the chat: leaving or being removed sets UNSUBSCRIBED,
// and join_chat sets MULTI_SUBSCRIBED again.
constexpr std::string_view kSubscribed = "MULTI_SUBSCRIBED";
constexpr std::string_view kUnsubscribed = "UNSUBSCRIBED";
// The reason a member gives by leaving of their own accord.
constexpr std::string_view kLeftByChoice = "UNSUBSCRIBE";

// A reply without notifications, used for error texts as well as for plain results.
Outcome answer(std::string_view reply) { return Outcome{std::string(reply), {}}; }

// An error takes the place of the prepared reply and drops the notifications, so callers can build
// the success reply before they know the outcome.
Outcome answer(ChatChange change, std::string reply) {
  if (!change.error.empty()) return answer(change.error);
  return Outcome{std::move(reply), std::move(change.notifications)};
}

// Leaves the message null. Callers have to test the error before they use the message.
ChatChange refusal(std::string_view error) { return ChatChange{std::string(error), nullptr, {}}; }

// Builds "<object> <id> <prop> <value>", the form shared by replies and notifications.
// send_chat_message finds a notification by comparing whole lines, so both sides must be built
// here.
std::string line(std::string_view object, std::string_view id, std::string_view prop,
                 std::string_view value) {
  std::string text(object);
  text.append(" ").append(id).append(" ").append(prop).append(" ").append(value);
  return text;
}

// Seconds since the epoch as decimal text, because properties are stored as strings.
std::string now() { return std::to_string(std::time(nullptr)); }

// Compares exactly, including upper and lower case.
bool contains(const std::vector<std::string> &names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// How the client shows a user: display name, full name or Skype name.
std::string shown_name(State &state, std::string_view name) {
  if (const Object *user = state.users().find(name)) {
    if (!user->get("DISPLAYNAME").empty()) return user->get("DISPLAYNAME");
    if (!user->get("FULLNAME").empty()) return user->get("FULLNAME");
  }
  // Reached for the own user only when the users table gave no display or full name; the profile
  // then supplies the full name.
  if (name == state.own_handle && state.profile.count("FULLNAME") != 0)
    return state.profile.find("FULLNAME")->second;
  return std::string(name);
}

// A dialog is named after its partner, a group chat after its topic or the
// other members.
std::string default_friendly_name(State &state, const Object &chat) {
  // A dialog skips this even with a topic set, so it keeps its partner's name. With members "me
  // bob ann" and no topic, a group chat becomes "bob, ann" if neither has another name to show.
  if (!is_dialog(chat) && !chat.get("TOPIC").empty()) return chat.get("TOPIC");
  std::vector<std::string> names;
  for (const std::string &member : chat_members(chat))
    if (member != state.own_handle) names.push_back(shown_name(state, member));
  return join_list(names, ", ");
}

// Writes both member properties together so that they never differ. A space can serve as separator
// because split_names cuts at spaces and commas, so a name that came through it contains neither.
void set_members(Object &chat, const std::vector<std::string> &members) {
  const std::string list = join_list(members, " ");
  chat.set("MEMBERS", list);
  chat.set("ACTIVEMEMBERS", list);
}

// "#<first>/$<second>;<hex>" or "#<first>/$<hex>", unique in the state.
std::string new_chat_name(State &state, std::string_view first, std::string_view second) {
  ObjectTable &chats = state.table(kChat);
  // The table size only gives a likely free start; the lookup below decides, and the serial goes
  // up until a name is unused.
  for (std::uint64_t serial = chats.objects().size() + 1;; ++serial) {
    char hex[24];
    // Spread the serial over all digits, so names look like the client's.
    std::snprintf(hex, sizeof hex, "%016" PRIx64, serial * std::uint64_t{0x9E3779B97F4A7C15});
    std::string name = "#" + std::string(first) + "/$";
    if (!second.empty()) name.append(second).append(";");
    name += hex;
    if (!chats.find(name)) return name;
  }
}

// The friendly name has to come last: it is worked out from STATUS, MEMBERS and TOPIC, which must
// be set by then.
Object &new_chat(State &state, std::string name, const std::vector<std::string> &members,
                 std::string_view status) {
  Object &chat = state.table(kChat).obtain(name);
  chat.set("NAME", chat.id);
  chat.set("STATUS", std::string(status));
  set_members(chat, members);
  chat.set("TOPIC", "");
  chat.set("TIMESTAMP", now());
  chat.set("FRIENDLYNAME", default_friendly_name(state, chat));
  return chat;
}

// A new message of `chat` by `author`, reported RECEIVED, or SENT for the
// own user's.
Object &new_message(State &state, const Object &chat, std::string_view author,
                    std::string_view type) {
  ObjectTable &messages = state.table(kChatMessage);
  // The number becomes the message's id. post_old_style uses the same id again in the table of
  // old-style messages.
  Object &message = messages.obtain(messages.next_number());
  message.set("CHATNAME", chat.id);
  message.set("TYPE", std::string(type));
  message.set("FROM_HANDLE", std::string(author));
  message.set("FROM_DISPNAME", shown_name(state, author));
  message.set("TIMESTAMP", now());
  // RECEIVED also means not yet seen: the searches for missed messages select by it, and mark_seen
  // turns it into READ.
  message.set("STATUS", author == state.own_handle ? "SENT" : "RECEIVED");
  return message;
}

// Records the message in the change; the client tells of it only while the
// own user is in the chat (or has just left it).
void report(ChatChange &change, const Object &message, bool visible) {
  // The message is recorded even when the client hears nothing, so the console can still name it.
  change.message = &message;
  if (visible) change.notifications.push_back(line(kChatMessage, message.id, "STATUS", message.get("STATUS")));
}

// Reads the value back from the chat, so the property must be set before this call. The order of
// the calls is the order in which the client gets the notifications.
void report_property(ChatChange &change, const Object &chat, std::string_view prop, bool visible) {
  if (visible) change.notifications.push_back(line(kChat, chat.id, prop, chat.get(prop)));
}

// Marks a message seen: a received one becomes READ. The old-style twin of
// a message is the same message.
void mark_seen(State &state, Object &message) {
  for (const std::string_view type : {kChatMessage, kMessage})
    if (Object *copy = state.table(type).find(message.id)) {
      // The mark is set whatever the status is. A SENT message therefore counts as seen and stays
      // SENT; only RECEIVED moves on to READ.
      copy->set(kSeenMark, "TRUE");
      if (copy->get("STATUS") == "RECEIVED") copy->set("STATUS", "READ");
    }
}

// Lists the chats that pass the given test, in table order. The state is const here, so a table
// that does not exist yet gives an empty list and is not created.
std::vector<std::string> chat_names(const State &state, bool (*wanted)(const State &, const Object &)) {
  std::vector<std::string> names;
  if (const ObjectTable *chats = state.find_table(kChat))
    for (const auto &chat : chats->objects())
      if (wanted(state, *chat)) names.push_back(chat->id);
  return names;
}

// An empty chat name selects messages of all chats. Old-style messages have no CHATNAME, so they
// can be listed only that way. With missed_only, just those still RECEIVED are kept.
std::vector<std::string> message_ids(const State &state, std::string_view type,
                                     std::string_view chat_name, bool missed_only) {
  std::vector<std::string> ids;
  if (const ObjectTable *messages = state.find_table(type))
    for (const auto &message : messages->objects()) {
      if (!chat_name.empty() && message->get("CHATNAME") != chat_name) continue;
      if (missed_only && message->get("STATUS") != "RECEIVED") continue;
      ids.push_back(message->id);
    }
  return ids;
}

// The tests from here on share one signature, so that search can pass any of them to chat_names.
bool any_chat(const State &, const Object &) { return true; }
bool own_chat(const State &state, const Object &chat) { return is_member(chat, state.own_handle); }
// A chat is missed while at least one of its messages is still RECEIVED; marking the last of them
// seen takes it off the list.
bool missed_chat(const State &state, const Object &chat) {
  return !message_ids(state, kChatMessage, chat.id, true).empty();
}
bool bookmarked_chat(const State &, const Object &chat) { return chat.get("BOOKMARKED") == "TRUE"; }
// A chat the own user takes part in, or wrote in (left it, for one).
bool recent_chat(const State &state, const Object &chat) {
  // Members are accepted without scanning the messages. After leaving, the own user's LEFT message
  // is enough to keep the chat in the list.
  if (own_chat(state, chat)) return true;
  if (const ObjectTable *messages = state.find_table(kChatMessage))
    for (const auto &message : messages->objects())
      if (message->get("CHATNAME") == chat.id && message->get("FROM_HANDLE") == state.own_handle)
        return true;
  return false;
}

// "SEARCH CHATS" and its kinds, "SEARCH MISSEDCHATMESSAGES" ...
std::optional<Outcome> search(State &state, std::string_view target, std::string_view args) {
  if (target == "CHATS") return answer("CHATS " + join_list(chat_names(state, any_chat), ", "));
  if (target == "RECENTCHATS") return answer("CHATS " + join_list(chat_names(state, recent_chat), ", "));
  if (target == "ACTIVECHATS") return answer("CHATS " + join_list(chat_names(state, own_chat), ", "));
  if (target == "MISSEDCHATS") return answer("CHATS " + join_list(chat_names(state, missed_chat), ", "));
  if (target == "BOOKMARKEDCHATS")
    return answer("CHATS " + join_list(chat_names(state, bookmarked_chat), ", "));
  if (target == "MISSEDCHATMESSAGES")
    return answer("CHATMESSAGES " + join_list(message_ids(state, kChatMessage, "", true), ", "));
  if (target == "CHATMESSAGES") {
    const std::string_view chat = split_word(args).first;
    // Without a chat name the search covers all chats; a name that is given must exist, otherwise
    // the reply is an error and not an empty list.
    if (!chat.empty() && !state.table(kChat).find(chat)) return answer(errors::kInvalidChat);
    return answer("CHATMESSAGES " + join_list(message_ids(state, kChatMessage, chat, false), ", "));
  }
  if (target == "MISSEDMESSAGES")
    return answer("MESSAGES " + join_list(message_ids(state, kMessage, "", true), ", "));
  // Other search targets are left to the caller, which can tell this from an empty result.
  return std::nullopt;
}

// The object is looked up before the property name is checked, so an unknown id is reported first.
// The error for it depends on whether a chat or a message was asked for.
Outcome get_property(State &state, std::string_view object, std::string_view args) {
  const auto [id, prop_and_more] = split_word(args);
  const std::string_view prop = split_word(prop_and_more).first;
  const Object *target = state.table(object).find(id);
  if (!target) return answer(object == kChat ? errors::kInvalidChat : errors::kInvalidMessage);
  if (prop.empty()) return answer(errors::kInvalidProperty);
  // These two are not stored but collected from the message table on request, and both give the
  // full list of the chat's messages.
  if (object == kChat && (prop == "CHATMESSAGES" || prop == "RECENTCHATMESSAGES"))
    return answer(line(object, id, prop, join_list(message_ids(state, kChatMessage, id, false), ", ")));
  return answer(line(object, id, prop, target->get(prop)));
}

// SEEN is the only thing that can be set. The reply gives the resulting status, not the mark: a
// received message 5 is answered with "CHATMESSAGE 5 STATUS READ".
Outcome set_message(State &state, std::string_view object, std::string_view args) {
  const auto [id, prop] = split_word(args);
  Object *message = state.table(object).find(id);
  if (!message) return answer(errors::kInvalidMessage);
  if (prop != "SEEN") return answer(errors::kInvalidProperty);
  mark_seen(state, *message);
  return answer(line(object, id, "STATUS", message->get("STATUS")));
}

// "CHAT CREATE [a, b ...]": one partner gives the dialog with them, an
// existing one if there is.
Outcome create_chat(State &state, std::string_view args) {
  const auto [action, member_list] = split_word(args);
  if (action != "CREATE") return answer(errors::kUnknownCommand);
  std::vector<std::string> others;
  // Repeated names are dropped before counting, so "bob, bob" is one partner and leads to the
  // dialog with bob.
  for (std::string &name : split_names(member_list))
    if (!contains(others, name)) others.push_back(std::move(name));
  if (contains(others, state.own_handle)) return answer(errors::kInvalidUser);
  Object *chat = nullptr;
  if (others.size() == 1) {
    chat = find_dialog(state, others.front());
    if (!chat) {
      // The own user comes first in the name as the one who opens the dialog; obtain_dialog puts
      // the partner first.
      chat = &new_chat(state, new_chat_name(state, state.own_handle, others.front()),
                       {state.own_handle, others.front()}, kDialog);
    }
  } else {
    // Also taken for an empty list, which makes a group chat with the own user as its only member.
    chat = &create_group_chat(state, state.own_handle, others);
  }
  return answer(line(kChat, chat->id, "STATUS", chat->get("STATUS")));
}

// "CHATMESSAGE <chat> <text>": the own user writes; "/me " makes an emote.
Outcome send_chat_message(State &state, std::string_view args) {
  const auto [chat_name, text] = split_word(args);
  Object *chat = find_chat(state, chat_name);
  if (!chat) return answer(errors::kInvalidChat);
  constexpr std::string_view kEmote = "/me ";
  // The space belongs to the prefix: "/me waves" is an emote with the body "waves", while
  // "/mewaves" is sent as it stands.
  const bool emote = text.substr(0, kEmote.size()) == kEmote;
  const std::string_view body = emote ? text.substr(kEmote.size()) : text;
  ChatChange change = post_message(state, *chat, state.own_handle, emote ? "EMOTED" : "SAID", body);
  if (!change.error.empty()) return answer(change.error);
  const std::string &id = change.message->id;
  // On a fresh state this lookup adds an empty entry, which counts as not holding.
  if (state.client[std::string(kHoldSending)] == "TRUE") {
    // Not sent yet: it stays SENDING until the console settles it.
    state.table(kChatMessage).find(id)->set("STATUS", "SENDING");
    // post_message has already reported SENT, so that line is rewritten; otherwise the client
    // would take the held message for delivered.
    for (std::string &note : change.notifications)
      if (note == line(kChatMessage, id, "STATUS", "SENT")) note = line(kChatMessage, id, "STATUS", "SENDING");
  }
  // The reply says SENDING even when the message is already stored as SENT. The client learns of
  // that from the notification.
  return Outcome{line(kChatMessage, id, "STATUS", "SENDING"), std::move(change.notifications)};
}

// "ALTER CHAT <chat> <action> [...]", answered "ALTER CHAT <action> [...]".
Outcome alter_chat(State &state, std::string_view args) {
  const auto [chat_name, action_and_value] = split_word(args);
  const auto [action, value] = split_word(action_and_value);
  Object *chat = find_chat(state, chat_name);
  if (!chat) return answer(errors::kInvalidChat);
  // Repeats the action and its value without the chat name, so "ALTER CHAT <chat> SETTOPIC hi" is
  // answered "ALTER CHAT SETTOPIC hi". It is dropped if the action fails.
  std::string reply = "ALTER CHAT " + std::string(action_and_value);
  const std::string &me = state.own_handle;
  if (action == "JOIN") return answer(join_chat(state, *chat), reply);
  if (action == "ADDMEMBERS") return answer(add_members(state, *chat, me, split_names(value)), reply);
  if (action == "SETTOPIC") return answer(set_topic(state, *chat, me, value), reply);
  if (action == "LEAVE") return answer(leave_chat(state, *chat, me), reply);
  if (action == "KICK" || action == "KICKBAN")
    return answer(remove_members(state, *chat, me, split_names(value), action == "KICKBAN"), reply);
  return answer(errors::kInvalidProperty);
}

}  // namespace

// CHAT and CHATMESSAGE as first word are commands of their own; GET, SET, ALTER and SEARCH count
// only with an object handled here. Anything else gives nullopt, which leaves the command to the
// caller.
std::optional<Outcome> chat_command(State &state, std::string_view command) {
  const auto [verb, rest] = split_word(command);
  if (verb == kChat) return create_chat(state, rest);
  if (verb == kChatMessage) return send_chat_message(state, rest);
  const auto [object, args] = split_word(rest);
  const bool message_object = object == kChatMessage || object == kMessage;
  if (verb == "GET" && (object == kChat || message_object)) return get_property(state, object, args);
  if (verb == "SET" && message_object) return set_message(state, object, args);
  if (verb == "ALTER" && object == kChat) return alter_chat(state, args);
  if (verb == "SEARCH") return search(state, object, args);
  return std::nullopt;
}

// Returns a fresh copy; changes to it reach the chat only through set_members.
std::vector<std::string> chat_members(const Object &chat) { return split_names(chat.get("MEMBERS")); }

bool is_member(const Object &chat, std::string_view name) { return contains(chat_members(chat), name); }

// Goes by STATUS and not by the number of members: a group chat of two is no dialog.
bool is_dialog(const Object &chat) {
  const std::string &status = chat.get("STATUS");
  return status == kDialog || status == kLegacyDialog;
}

// Runs of commas and spaces count as one separator, so no empty names arise. For "a, b" the first
// name ends at 1, the search goes on at 3, and the missing separator after "b" is replaced by the
// text's length, 4.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while ((start = text.find_first_not_of(", ", start)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(", ", start), text.size());
    names.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return names;
}

// Gives null for an unknown name; the command handlers turn that into an error.
Object *find_chat(State &state, std::string_view name) { return state.table(kChat).find(name); }

// A dialog that gained a third member has lost its dialog status and is not found any more, so the
// next message to that partner opens a new one.
Object *find_dialog(State &state, std::string_view partner) {
  for (const auto &chat : state.table(kChat).objects()) {
    if (!is_dialog(*chat)) continue;
    const std::vector<std::string> members = chat_members(*chat);
    if (members.size() == 2 && contains(members, partner) && contains(members, state.own_handle))
      return chat.get();
  }
  return nullptr;
}

// Returns the existing dialog or creates one in which the partner stands first, in the name and
// among the members, as the one who began it.
Object &obtain_dialog(State &state, std::string_view partner) {
  if (Object *dialog = find_dialog(state, partner)) return *dialog;
  return new_chat(state, new_chat_name(state, partner, state.own_handle),
                  {std::string(partner), state.own_handle}, kDialog);
}

Object &create_group_chat(State &state, std::string_view creator,
                          const std::vector<std::string> &others) {
  // The creator is always the first member and is not added twice if the others include them too.
  std::vector<std::string> members{std::string(creator)};
  for (const std::string &name : others)
    if (!contains(members, name)) members.push_back(name);
  // Only a single other name goes into the chat name; with none or several the shorter form
  // without it is used.
  const std::string first = others.size() == 1 ? others.front() : std::string();
  return new_chat(state, new_chat_name(state, creator, first), members, kSubscribed);
}

// Fills in what a chat with little more than its MEMBERS lacks. Status, time and friendly name are
// kept if already set, while NAME and both member lists are always rewritten. For the own user
// "me", the members "me, bob" become "me bob" with status DIALOG; a third name would give
// MULTI_SUBSCRIBED, and a list without "me" UNSUBSCRIBED.
void complete_chat(State &state, Object &chat) {
  const std::vector<std::string> members = split_names(chat.get("MEMBERS"));
  set_members(chat, members);
  chat.set("NAME", chat.id);
  if (chat.get("STATUS").empty()) {
    const bool mine = contains(members, state.own_handle);
    chat.set("STATUS", std::string(mine && members.size() == 2 ? kDialog
                                   : mine                      ? kSubscribed
                                                               : kUnsubscribed));
  }
  if (chat.get("TIMESTAMP").empty()) chat.set("TIMESTAMP", now());
  if (chat.get("FRIENDLYNAME").empty()) chat.set("FRIENDLYNAME", default_friendly_name(state, chat));
}

// Puts each chat's properties before those of its messages. Old-style messages are left out, as is
// a message whose CHATNAME matches no chat.
std::vector<std::string> chat_report(const State &state) {
  std::vector<std::string> lines;
  const ObjectTable *chats = state.find_table(kChat);
  if (!chats) return lines;
  for (const auto &chat : chats->objects()) {
    for (const auto &[prop, value] : chat->props) lines.push_back(line(kChat, chat->id, prop, value));
    for (const Object *message : chat_messages(state, chat->id))
      for (const auto &[prop, value] : message->props)
        lines.push_back(line(kChatMessage, message->id, prop, value));
  }
  return lines;
}

// The pointers refer to objects owned by the message table and come in its order.
std::vector<const Object *> chat_messages(const State &state, std::string_view chat_name) {
  std::vector<const Object *> found;
  if (const ObjectTable *messages = state.find_table(kChatMessage))
    for (const auto &message : messages->objects())
      if (message->get("CHATNAME") == chat_name) found.push_back(message.get());
  return found;
}

// Both checks come before new_message, so a refused text uses up no message number and leaves
// nothing in the table.
ChatChange post_message(State &state, Object &chat, std::string_view actor, std::string_view type,
                        std::string_view body) {
  if (!is_member(chat, actor)) return refusal(errors::kNotChatMember);
  if (body.empty()) return refusal(errors::kEmptyMessage);
  Object &message = new_message(state, chat, actor, type);
  message.set("BODY", std::string(body));
  ChatChange change;
  report(change, message, is_member(chat, state.own_handle));
  return change;
}

ChatChange add_members(State &state, Object &chat, std::string_view actor,
                       const std::vector<std::string> &names) {
  if (!is_member(chat, actor)) return refusal(errors::kNotChatMember);
  if (names.empty()) return refusal(errors::kInvalidUser);
  const std::vector<std::string> banned = split_names(chat.get(kBanned));
  std::vector<std::string> members = chat_members(chat);
  std::vector<std::string> added;
  // The message names everyone the actor named, members already there too,
  // as real clients do.
  std::vector<std::string> named;
  for (const std::string &name : names) {
    // Returning here is harmless to the chat, since the loop fills only local lists: one banned
    // name refuses the whole request.
    if (contains(banned, name)) return refusal(errors::kUserBanned);
    if (!contains(named, name)) named.push_back(name);
    // With members "a b" and the names "b c c", named becomes "b c" and added becomes "c".
    if (!contains(members, name) && !contains(added, name)) added.push_back(name);
  }
  ChatChange change;
  // Not an error: the command succeeds, but no message and no notification arise.
  if (added.empty()) return change;
  const bool was_visible = is_member(chat, state.own_handle);
  members.insert(members.end(), added.begin(), added.end());
  set_members(chat, members);
  // The second half covers the own user being added just now, who was not a member before the
  // change.
  const bool visible = was_visible || contains(added, state.own_handle);
  // A third member makes a dialog a group chat.
  if (is_dialog(chat)) {
    chat.set("STATUS", std::string(kSubscribed));
    report_property(change, chat, "STATUS", visible);
  }
  report_property(change, chat, "MEMBERS", visible);
  Object &message = new_message(state, chat, actor, "ADDEDMEMBERS");
  message.set("USERS", join_list(named, " "));
  report(change, message, visible);
  return change;
}

ChatChange set_topic(State &state, Object &chat, std::string_view actor, std::string_view topic) {
  if (!is_member(chat, actor)) return refusal(errors::kNotChatMember);
  const bool visible = is_member(chat, state.own_handle);
  chat.set("TOPIC", std::string(topic));
  // Has to follow the new topic. Clearing the topic makes a group chat's name fall back to its
  // other members.
  chat.set("FRIENDLYNAME", default_friendly_name(state, chat));
  ChatChange change;
  report_property(change, chat, "TOPIC", visible);
  report_property(change, chat, "FRIENDLYNAME", visible);
  Object &message = new_message(state, chat, actor, "SETTOPIC");
  message.set("BODY", std::string(topic));
  report(change, message, visible);
  return change;
}

ChatChange leave_chat(State &state, Object &chat, std::string_view actor) {
  if (!is_member(chat, actor)) return refusal(errors::kNotChatMember);
  if (is_dialog(chat)) return refusal(errors::kNotInDialog);
  // Read before the removal; otherwise the own user would get no notification of their own
  // leaving.
  const bool visible = is_member(chat, state.own_handle);
  std::vector<std::string> members = chat_members(chat);
  // The member check above ensures that find succeeds; erasing the end iterator would be
  // undefined.
  members.erase(std::find(members.begin(), members.end(), actor));
  set_members(chat, members);
  ChatChange change;
  if (actor == state.own_handle) {
    chat.set("STATUS", std::string(kUnsubscribed));
    report_property(change, chat, "STATUS", visible);
  }
  report_property(change, chat, "MEMBERS", visible);
  Object &message = new_message(state, chat, actor, "LEFT");
  message.set("LEAVEREASON", std::string(kLeftByChoice));
  report(change, message, visible);
  return change;
}

ChatChange remove_members(State &state, Object &chat, std::string_view actor,
                          const std::vector<std::string> &names, bool ban) {
  if (!is_member(chat, actor)) return refusal(errors::kNotChatMember);
  if (is_dialog(chat)) return refusal(errors::kNotInDialog);
  // Nobody can remove themselves this way; leaving is done by leave_chat.
  if (names.empty() || contains(names, actor)) return refusal(errors::kInvalidUser);
  std::vector<std::string> members = chat_members(chat);
  // All names are checked before anything changes, so one stranger in the list refuses the whole
  // request.
  for (const std::string &name : names)
    if (!contains(members, name)) return refusal(errors::kNoSuchMember);
  const bool visible = is_member(chat, state.own_handle);
  std::vector<std::string> removed;
  for (const std::string &name : names)
    if (!contains(removed, name)) removed.push_back(name);
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const std::string &member) { return contains(removed, member); }),
                members.end());
  set_members(chat, members);
  if (ban) {
    // The ban list is kept apart from the members; add_members and join_chat both refuse the names
    // on it.
    std::vector<std::string> banned = split_names(chat.get(kBanned));
    banned.insert(banned.end(), removed.begin(), removed.end());
    chat.set(kBanned, join_list(banned, " "));
  }
  ChatChange change;
  // The own user was removed, so the status changes as it does on leaving, and the client still
  // hears of it because visible was read earlier.
  if (contains(removed, state.own_handle)) {
    chat.set("STATUS", std::string(kUnsubscribed));
    report_property(change, chat, "STATUS", visible);
  }
  report_property(change, chat, "MEMBERS", visible);
  Object &message = new_message(state, chat, actor, ban ? "KICKBANNED" : "KICKED");
  message.set("USERS", join_list(removed, " "));
  report(change, message, visible);
  return change;
}

// Joining a chat one is already in succeeds without a message. Otherwise the change is always
// reported, as the own user is a member from here on, and it is recorded as the own user adding
// themselves.
ChatChange join_chat(State &state, Object &chat) {
  const std::string &me = state.own_handle;
  if (is_member(chat, me)) return {};
  if (contains(split_names(chat.get(kBanned)), me)) return refusal(errors::kUserBanned);
  std::vector<std::string> members = chat_members(chat);
  members.push_back(me);
  set_members(chat, members);
  chat.set("STATUS", std::string(kSubscribed));
  ChatChange change;
  report_property(change, chat, "STATUS", true);
  report_property(change, chat, "MEMBERS", true);
  Object &message = new_message(state, chat, me, "ADDEDMEMBERS");
  message.set("USERS", me);
  report(change, message, true);
  return change;
}

ChatChange edit_message(State &state, Object &message, std::string_view body) {
  const std::string &type = message.get("TYPE");
  // Only messages with a text of their own can be edited; records such as LEFT or KICKED are
  // refused.
  if (type != "SAID" && type != "EMOTED" && type != "TEXT") return refusal(errors::kInvalidMessage);
  message.set("BODY", std::string(body));
  // The author always counts as the editor, since no separate actor is passed in.
  message.set("EDITED_BY", message.get("FROM_HANDLE"));
  message.set("EDITED_TIMESTAMP", now());
  ChatChange change;
  change.message = &message;
  const Object *chat = find_chat(state, message.get("CHATNAME"));
  if (chat && is_member(*chat, state.own_handle))
    for (const std::string_view prop : {"EDITED_BY", "EDITED_TIMESTAMP", "BODY"})
      change.notifications.push_back(line(kChatMessage, message.id, prop, message.get(prop)));
  return change;
}

ChatChange post_old_style(State &state, std::string_view partner, std::string_view body,
                          bool from_self, std::string_view type) {
  if (partner.empty() || partner == state.own_handle) return refusal(errors::kInvalidUser);
  if (body.empty()) return refusal(errors::kEmptyMessage);
  Object &dialog = obtain_dialog(state, partner);
  const std::string_view author = from_self ? std::string_view(state.own_handle) : partner;
  // The text is stored twice: as a chat message in the dialog and as an old-style message below.
  // Both get the same id, by which mark_seen finds the pair.
  Object &twin = new_message(state, dialog, author, "SAID");
  twin.set("BODY", std::string(body));
  // What another device of the own user sends arrives like any message.
  twin.set("STATUS", "RECEIVED");
  Object &message = state.table(kMessage).obtain(twin.id);
  message.set("TYPE", std::string(type));
  // Holds the author of the message, which is the own user when from_self is set.
  message.set("PARTNER_HANDLE", from_self ? state.own_handle : std::string(partner));
  message.set("PARTNER_DISPNAME", shown_name(state, message.get("PARTNER_HANDLE")));
  message.set("BODY", std::string(body));
  message.set("TIMESTAMP", twin.get("TIMESTAMP"));
  message.set("STATUS", "RECEIVED");
  ChatChange change;
  change.message = &message;
  // Only the old-style object is announced; its twin can be found in the dialog without a
  // notification.
  change.notifications.push_back(line(kMessage, message.id, "STATUS", "RECEIVED"));
  return change;
}

}  // namespace sim
