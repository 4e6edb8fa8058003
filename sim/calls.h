// SPDX-License-Identifier: GPL-2.0-or-later
// Calls of the simulated client: CALL objects with TYPE, PARTNER_HANDLE and
// STATUS.
#pragma once

#include "sim/commands.h"
#include "sim/console.h"
#include "sim/state.h"

#include <string_view>

namespace sim {

// "CALL <target>": the user calls a Skype name or a number ("+...").
Outcome place_call(State &state, std::string_view target);
// "ALTER CALL <id> ANSWER|HANGUP".
Outcome alter_call(State &state, std::string_view args);

// Console: a contact calls the user ("ring <user>"); the call rings.
ConsoleResult console_ring(State &state, std::string_view args);
// Console: a call changes its status ("callstatus <id> MISSED"): it ends,
// is answered elsewhere, or goes on; "callstatus <id> FINISHED 75" also sets
// its DURATION (seconds).
ConsoleResult console_call_status(State &state, std::string_view args);

}  // namespace sim
