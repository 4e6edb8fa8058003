// SPDX-License-Identifier: GPL-2.0-or-later
// Skype chats as the simulated client keeps them, and the API commands about
// them. A chat is a CHAT object named by its chat name, with STATUS, MEMBERS
// (names separated by single spaces), TOPIC and FRIENDLYNAME; its messages
// are CHATMESSAGE objects numbered in one sequence for all chats.
//
// Two-person chats (STATUS "DIALOG" or "LEGACY_DIALOG") are named
// "#<caller>/$<callee>;<hex>", other chats "#<creator>/$<hex>" or
// "#<creator>/$<first member>;<hex>". An old-style MESSAGE object shares its
// number with the CHATMESSAGE of the same text.
//
// Every change is made by an actor: the own user (API commands) or a contact
// (the console). It is recorded as a chat message of the matching type and
// notified as the client does, but only while the own user is in the chat.
#pragma once

#include "sim/commands.h"
#include "sim/state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::string_view kChat = "CHAT";
inline constexpr std::string_view kChatMessage = "CHATMESSAGE";
inline constexpr std::string_view kMessage = "MESSAGE";
// The simulator's own notes, not properties of the real client: a message
// the plugin marked seen, and the members banned from a chat.
inline constexpr std::string_view kSeenMark = "SIM_SEEN";
inline constexpr std::string_view kBanned = "SIM_BANNED";
// A client setting of the simulator's own: "TRUE" while the own user's
// messages stay SENDING (as when the network is away) until the console
// reports them SENT or FAILED.
inline constexpr std::string_view kHoldSending = "SIM_HOLD_SENDING";

// The API's chat and message commands (CHAT CREATE, CHATMESSAGE, ALTER CHAT,
// GET and SET of CHAT, CHATMESSAGE and MESSAGE, SEARCH of chats and
// messages); nullopt for any other command.
std::optional<Outcome> chat_command(State &state, std::string_view command);

std::vector<std::string> chat_members(const Object &chat);
bool is_member(const Object &chat, std::string_view name);
bool is_dialog(const Object &chat);
// Names separated by spaces and/or commas, as ADDMEMBERS and KICK take them.
std::vector<std::string> split_names(std::string_view text);

Object *find_chat(State &state, std::string_view name);
// The own user's first dialog with `partner`, or nullptr.
Object *find_dialog(State &state, std::string_view partner);
// The dialog with `partner`; a new one is named as started by the partner.
Object &obtain_dialog(State &state, std::string_view partner);
// A new multi-user chat of `creator` and `others`.
Object &create_group_chat(State &state, std::string_view creator,
                          const std::vector<std::string> &others);
// Completes a chat read from a profile: MEMBERS in the API's form, and
// STATUS and FRIENDLYNAME when not given.
void complete_chat(State &state, Object &chat);

// Every chat with its properties and then its messages, as
// "CHAT <name> <property> <value>" and "CHATMESSAGE <id> <property> <value>".
std::vector<std::string> chat_report(const State &state);

// Every message of a chat, in order.
std::vector<const Object *> chat_messages(const State &state, std::string_view chat_name);

// One change of a chat by `actor`. On refusal `error` holds the client's
// error answer and nothing changed.
struct ChatChange {
  std::string error;
  const Object *message = nullptr;
  std::vector<std::string> notifications;
};

// type: "SAID" or "EMOTED".
ChatChange post_message(State &state, Object &chat, std::string_view actor, std::string_view type,
                        std::string_view body);
ChatChange add_members(State &state, Object &chat, std::string_view actor,
                       const std::vector<std::string> &names);
ChatChange set_topic(State &state, Object &chat, std::string_view actor, std::string_view topic);
ChatChange leave_chat(State &state, Object &chat, std::string_view actor);
ChatChange remove_members(State &state, Object &chat, std::string_view actor,
                          const std::vector<std::string> &names, bool ban);
// The own user joins.
ChatChange join_chat(State &state, Object &chat);
// The author changes the text of a message already sent.
ChatChange edit_message(State &state, Object &message, std::string_view body);
// An old-style MESSAGE in the dialog with `partner`: from the partner, or
// from the own user on another device (then PARTNER_HANDLE is the own name).
// Its TYPE is TEXT, or AUTHREQUEST for the authorisation request that old
// clients sent as a message.
ChatChange post_old_style(State &state, std::string_view partner, std::string_view body,
                          bool from_self, std::string_view type = "TEXT");

}  // namespace sim
