// SPDX-License-Identifier: GPL-2.0-or-later
// The console's commands for conversations: a person (or a test, through the
// control socket's CONSOLE) acting as contacts who write in dialogs and group
// chats, change topics and members, edit what they wrote and type. A chat is
// given by its number in the "chats" list or by its name.
#pragma once

#include "sim/console.h"
#include "sim/state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// nullopt when `verb` is no conversation command. A command that makes a
// chat message says "message <id> in <chat>" as its first output line.
std::optional<ConsoleResult> run_chat_console_command(State &state, std::string_view verb,
                                                      std::string_view args);

std::vector<std::string> chat_console_help();

}  // namespace sim
