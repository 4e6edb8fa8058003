// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/chat_console.h"

#include "sim/applications.h"
#include "sim/chats.h"
#include "sim/text_util.h"

#include <algorithm>
#include <cstdlib>

namespace sim {
namespace {

// Turns console command lines into actions of contacts in the simulated conversations and answers
// with output lines and client notifications. run_chat_console_command picks a handler by verb;
// the handler splits and checks its arguments, then calls the chat functions that change the
// state. Those return a ChatChange, which from_change turns into a ConsoleResult, while the
// typing, holding and listing commands build their results themselves. holdsending leaves a switch
// in state.client that is read when the own user sends a message, and msgstatus later settles the
// messages held back that way.
ConsoleResult from_change(ChatChange change) {
  if (!change.error.empty()) return console_refusal(change.error);
  ConsoleResult result;
  result.notifications = std::move(change.notifications);
  // No message is set when a command succeeds without posting one, as when all the members to add
  // are already there; the output then stays empty. An old-style message gets no CHATNAME, so it
  // reads for example "message 7 in the dialog".
  if (change.message) {
    const std::string &chat = change.message->get("CHATNAME");
    result.output.push_back("message " + change.message->id + " in " +
                            (chat.empty() ? std::string("the dialog") : chat));
  }
  return result;
}

// Accepts plain digits only. An empty text, a sign or a space makes it false, and
// chat_by_reference then takes the text for a chat name.
bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A chat by its number in the "chats" list or by its name.
Object *chat_by_reference(State &state, std::string_view reference) {
  if (!is_number(reference)) return find_chat(state, reference);
  const auto &chats = state.table(kChat).objects();
  const unsigned long index = std::strtoul(std::string(reference).c_str(), nullptr, 10);
  // The list counts from 1, so "2" gives chats[1] and "0" gives null. A number too large for
  // strtoul comes back as the largest unsigned long and fails the upper bound.
  return index >= 1 && index <= chats.size() ? chats[index - 1].get() : nullptr;
}

// The acting contact of a chat command; a failure text when it cannot act.
std::string check_actor(const State &state, const Object &chat, std::string_view actor) {
  if (actor == state.own_handle) return "act as a contact: the own user acts through the plugin";
  if (!is_member(chat, actor)) return std::string(actor) + " is not in " + chat.id;
  // An empty text means the contact may act; callers test for a non-empty reason.
  return {};
}

// Returns a refusal text while the own user is outside the chat, else an empty text. The chat
// functions send no notifications for such a chat, so a command there would change the state
// without the client noticing.
std::string hidden_from_user(const State &state, const Object &chat) {
  if (is_member(chat, state.own_handle)) return {};
  return state.own_handle + " is not in " + chat.id + ", so the client would not hear of it";
}

// say / emote / oldsay / oldmine / oldauth <user> <text...>: in the dialog with the user.
ConsoleResult dialog_message(State &state, std::string_view verb, std::string_view args) {
  const auto [user, text] = split_word(args);
  if (user.empty() || text.empty()) return console_refusal("usage: " + std::string(verb) + " <user> <text...>");
  if (user == state.own_handle) return console_refusal("act as a contact: the own user acts through the plugin");
  // post_old_style finds or creates the dialog itself; the last argument makes the own user the
  // author for "oldmine".
  if (verb == "oldsay" || verb == "oldmine")
    return from_change(post_old_style(state, user, text, verb == "oldmine"));
  if (verb == "oldauth") return from_change(post_old_style(state, user, text, false, "AUTHREQUEST"));
  // The dialog is created on first contact, after the checks above, so a refused command leaves no
  // empty dialog behind.
  Object &dialog = obtain_dialog(state, user);
  return from_change(post_message(state, dialog, user, verb == "emote" ? "EMOTED" : "SAID", text));
}

// chat / chatemote / topic / addmember / kick / ban / leave <chat> <user> ...
ConsoleResult chat_act(State &state, std::string_view verb, std::string_view args) {
  const auto [reference, actor_and_rest] = split_word(args);
  const auto [actor, rest] = split_word(actor_and_rest);
  // "leave" takes nothing after the user, and "topic" accepts an empty text, which clears the
  // topic.
  const bool needs_rest = verb != "leave" && verb != "topic";
  if (actor.empty() || (needs_rest && rest.empty()))
    return console_refusal("usage: " + std::string(verb) + " <chat> <user>" + (verb == "leave" ? "" : " ..."));
  Object *chat = chat_by_reference(state, reference);
  if (!chat) return console_refusal("no such chat: " + std::string(reference) + " (see chats)");
  if (std::string reason = check_actor(state, *chat, actor); !reason.empty()) return console_refusal(reason);
  const std::vector<std::string> names = split_names(rest);
  // A contact may bring the own user (back) into a chat.
  const bool adds_user = verb == "addmember" &&
                         std::find(names.begin(), names.end(), state.own_handle) != names.end();
  // The actor was checked first, so a contact outside the chat gets that message rather than this
  // one. Adding the own user is let through because it makes the chat visible again.
  if (std::string reason = hidden_from_user(state, *chat); !reason.empty() && !adds_user)
    return console_refusal(reason);
  if (verb == "chat") return from_change(post_message(state, *chat, actor, "SAID", rest));
  if (verb == "chatemote") return from_change(post_message(state, *chat, actor, "EMOTED", rest));
  if (verb == "topic") return from_change(set_topic(state, *chat, actor, rest));
  if (verb == "addmember") return from_change(add_members(state, *chat, actor, names));
  if (verb == "leave") return from_change(leave_chat(state, *chat, actor));
  // Only "kick" and "ban" are left here. A new verb sent to this function needs its own branch
  // above, or it would remove members.
  return from_change(remove_members(state, *chat, actor, names, verb == "ban"));
}

// Names no actor: the edit counts as made by the message's author, so only messages written by
// contacts are accepted. edit_message then decides whether the type of message can be edited.
ConsoleResult edit(State &state, std::string_view args) {
  const auto [id, text] = split_word(args);
  Object *message = state.table(kChatMessage).find(id);
  if (!message) return console_refusal("usage: edit <message> <text...> (see messages <chat>)");
  if (message->get("FROM_HANDLE") == state.own_handle)
    return console_refusal("act as a contact: the own user edits through the plugin");
  return from_change(edit_message(state, *message, text));
}

// type / pause / stoptype <user>, datagram <user> <text...>.
ConsoleResult typing(State &state, std::string_view verb, std::string_view args) {
  const auto [user, text] = split_word(args);
  // Only "datagram" sends the typed text; the three typing verbs replace it with a fixed payload,
  // so any text after the user is ignored for them.
  std::string_view payload = text;
  if (verb == "type") payload = "PURPLE_TYPING";
  else if (verb == "pause") payload = "PURPLE_TYPED";
  else if (verb == "stoptype") payload = "PURPLE_NOT_TYPING";
  // The payload can be empty only for "datagram" without a text.
  if (user.empty() || payload.empty()) return console_refusal("usage: " + std::string(verb) + " <user>");
  Delivery delivery = contact_datagram(state, kTypingApplication, user, payload);
  if (!delivery.error.empty()) return console_refusal(delivery.error);
  ConsoleResult result;
  result.notifications = std::move(delivery.notifications);
  return result;
}

// holdsending on|off: the own user's messages stay SENDING meanwhile.
ConsoleResult hold_sending(State &state, std::string_view args) {
  const std::string_view word = split_word(args).first;
  if (word != "on" && word != "off") return console_refusal("usage: holdsending on|off");
  // send_chat_message compares this with "TRUE" for each message it sends. Switching to "off"
  // affects later messages only; those already SENDING wait for msgstatus.
  state.client[std::string(kHoldSending)] = word == "on" ? "TRUE" : "FALSE";
  return {};
}

// msgstatus <message> SENT|FAILED: an own message still SENDING goes out or fails.
ConsoleResult message_status(State &state, std::string_view args) {
  const auto [id, status] = split_word(args);
  Object *message = state.table(kChatMessage).find(id);
  if (!message || (status != "SENT" && status != "FAILED"))
    return console_refusal("usage: msgstatus <message> SENT|FAILED (see messages <chat>)");
  // A message can be settled once: after SENT or FAILED it no longer passes this check.
  if (message->get("STATUS") != "SENDING") return console_refusal("message " + message->id + " is not SENDING");
  message->set("STATUS", std::string(status));
  ConsoleResult result;
  // The new status is stored in any case, but the client is told only while the own user is still
  // a member of the chat.
  const Object *chat = find_chat(state, message->get("CHATNAME"));
  if (chat && is_member(*chat, state.own_handle))
    result.notifications.push_back("CHATMESSAGE " + message->id + " STATUS " + std::string(status));
  return result;
}

// The number shown is the position in the table plus one, the same count chat_by_reference uses.
// Changing the order or filtering the list here would make the numbers point at other chats.
ConsoleResult list_chats(State &state) {
  ConsoleResult result;
  const auto &chats = state.table(kChat).objects();
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const Object &chat = *chats[i];
    std::string text = std::to_string(i + 1) + " " + chat.id + " " + chat.get("STATUS") +
                       " members: " + chat.get("MEMBERS");
    if (!chat.get("TOPIC").empty()) text += " topic: " + chat.get("TOPIC");
    result.output.push_back(std::move(text));
  }
  if (chats.empty()) result.output.push_back("no chats");
  return result;
}

// Accepts a list number or a name. The seen mark, users and leave reason are added only when set,
// so a plain message reads like "5 SAID READ bob: hello".
ConsoleResult list_messages(State &state, std::string_view args) {
  const Object *chat = chat_by_reference(state, split_word(args).first);
  if (!chat) return console_refusal("usage: messages <chat> (see chats)");
  ConsoleResult result;
  for (const Object *message : chat_messages(state, chat->id)) {
    std::string text = message->id + " " + message->get("TYPE") + " " + message->get("STATUS");
    if (message->get(kSeenMark) == "TRUE") text += " seen";
    text += " " + message->get("FROM_HANDLE") + ": " + message->get("BODY");
    if (!message->get("USERS").empty()) text += " users: " + message->get("USERS");
    if (!message->get("LEAVEREASON").empty()) text += " reason: " + message->get("LEAVEREASON");
    result.output.push_back(std::move(text));
  }
  if (result.output.empty()) result.output.push_back("no messages");
  return result;
}

}  // namespace

// Kept in step with run_chat_console_command by hand: the verbs are compared there and not looked
// up in this list.
std::vector<std::string> chat_console_help() {
  return {
      "say <user> <text...>         the user writes to you in your dialog",
      "emote <user> <text...>       the same as an action (/me)",
      "oldsay <user> <text...>      the user writes an old-style MESSAGE",
      "oldmine <user> <text...>     an old-style MESSAGE of yours to the user, from another device",
      "oldauth <user> <text...>     the user asks for authorisation in an old-style MESSAGE",
      "chats                        the chats, numbered; <chat> is a number or a chat name",
      "messages <chat>              a chat's messages, their status and seen marks",
      "chat <chat> <user> <text...> the user writes in a group chat",
      "chatemote <chat> <user> <text...>  the same as an action (/me)",
      "topic <chat> <user> <text...>      the user changes the topic",
      "addmember <chat> <user> <who...>   the user adds members",
      "kick <chat> <user> <who...>  the user removes members",
      "ban <chat> <user> <who...>   the user removes and bans members",
      "leave <chat> <user>          the user leaves the chat",
      "edit <message> <text...>     the author changes a message's text",
      "holdsending on|off           your messages stay SENDING until msgstatus settles them",
      "msgstatus <message> SENT|FAILED  a message of yours still SENDING goes out or fails",
      "type <user> | pause <user> | stoptype <user>  the user's typing notices",
      "datagram <user> <text...>    any datagram from the user over libpurple_typing",
  };
}

// Passes the verb on to handlers that serve several commands, since they choose the action by
// comparing it again. A verb has to be known both here and in its handler. The nullopt at the end
// differs from a refusal: it says that the command was not recognised here.
std::optional<ConsoleResult> run_chat_console_command(State &state, std::string_view verb,
                                                      std::string_view args) {
  if (verb == "say" || verb == "emote" || verb == "oldsay" || verb == "oldmine" || verb == "oldauth")
    return dialog_message(state, verb, args);
  if (verb == "chat" || verb == "chatemote" || verb == "topic" || verb == "addmember" ||
      verb == "kick" || verb == "ban" || verb == "leave")
    return chat_act(state, verb, args);
  if (verb == "edit") return edit(state, args);
  if (verb == "holdsending") return hold_sending(state, args);
  if (verb == "msgstatus") return message_status(state, args);
  if (verb == "type" || verb == "pause" || verb == "stoptype" || verb == "datagram")
    return typing(state, verb, args);
  if (verb == "chats") return list_chats(state);
  if (verb == "messages") return list_messages(state, args);
  return std::nullopt;
}

}  // namespace sim
