// SPDX-License-Identifier: GPL-2.0-or-later
// Console commands: a person (or a test) acting as the user's contacts. Each
// change of the state yields the notifications the client would send.
#pragma once

#include "sim/state.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ConsoleResult {
  bool ok = true;
  // Text for the person at the console (the reason when !ok).
  std::vector<std::string> output;
  // Messages to send to the plugin, in order.
  std::vector<std::string> notifications;
  bool quit = false;
};

// A command refused, with the reason for the person at the console.
inline ConsoleResult console_refusal(std::string reason) {
  ConsoleResult result;
  result.ok = false;
  result.output.push_back(std::move(reason));
  return result;
}

ConsoleResult run_console_command(State &state, std::string_view line);

std::vector<std::string> console_help();

}  // namespace sim
