// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated client's answers to API commands, as a pure function of the
// State: a command text in, the answer and the notifications that the change
// causes out. Nothing here knows about X11 or sockets.
#pragma once

#include "sim/state.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Outcome {
  // The answer to the command (without any "#<n> " tag).
  std::string reply;
  // Unsolicited messages caused by the command, sent after the answer.
  std::vector<std::string> notifications;
};

class CommandHandler {
 public:
  explicit CommandHandler(State &state) : state_(state) {}

  Outcome handle(std::string_view command);

 private:
  Outcome get(std::string_view what);
  Outcome set(std::string_view what);
  Outcome search(std::string_view what);
  Outcome create(std::string_view what);
  Outcome remove(std::string_view what);
  Outcome alter(std::string_view what);

  Outcome get_user(std::string_view name, std::string_view prop);
  Outcome get_avatar(std::string_view name, std::string_view args);
  Outcome set_user(std::string_view name, std::string_view prop, std::string_view value);
  Outcome set_buddy_status(std::string_view name, std::string_view value);
  Outcome get_group(std::string_view id, std::string_view prop);
  Outcome set_group(std::string_view id, std::string_view prop, std::string_view value);
  Outcome set_avatar(std::string_view args);

  State &state_;
};

// Every error answer the simulator gives.
namespace errors {
inline constexpr std::string_view kSyntax = "ERROR 1 General syntax error";
inline constexpr std::string_view kUnknownCommand = "ERROR 2 Unknown command";
inline constexpr std::string_view kEmptyTarget = "ERROR 4 Empty target not allowed";
inline constexpr std::string_view kInvalidWhat = "ERROR 7 GET: invalid WHAT";
inline constexpr std::string_view kInvalidUser = "ERROR 8 Invalid user handle";
inline constexpr std::string_view kInvalidValue = "ERROR 9 Invalid value";
inline constexpr std::string_view kInvalidProperty = "ERROR 10 Invalid property";
inline constexpr std::string_view kInvalidMessage = "ERROR 14 Invalid message id";
inline constexpr std::string_view kUnknownUserStatus = "ERROR 28 Unknown userstatus";
inline constexpr std::string_view kAccessDenied = "ERROR 68 Access denied";
inline constexpr std::string_view kEmptyMessage = "ERROR 43 Cannot send empty message";
inline constexpr std::string_view kInvalidChat = "ERROR 105 Invalid chat name";
inline constexpr std::string_view kNotChatMember = "ERROR 108 Not a member of the chat";
inline constexpr std::string_view kNoSuchMember = "ERROR 109 No such chat member";
inline constexpr std::string_view kNotInDialog = "ERROR 110 Not possible in a dialog";
inline constexpr std::string_view kUserBanned = "ERROR 111 User is banned from the chat";
inline constexpr std::string_view kNoAvatar = "ERROR 122 Unable to load avatar";
inline constexpr std::string_view kInvalidGroup = "ERROR 501 Invalid group id";
inline constexpr std::string_view kUnknownApplication = "ERROR 541 Unknown application";
inline constexpr std::string_view kInvalidStream = "ERROR 546 Invalid stream";
}  // namespace errors

// A contact leaving the contact list: BUDDYSTATUS 1, out of every group.
// Returns the notifications of the groups that lost it.
std::vector<std::string> drop_contact(State &state, Object &user);

// The notifications for a change of a group's members.
std::vector<std::string> group_member_notifications(const Object &group);

}  // namespace sim
