// SPDX-License-Identifier: GPL-2.0-or-later
// File transfers of the simulated client: FILETRANSFER objects with TYPE,
// PARTNER_HANDLE, FILENAME, FILEPATH, FILESIZE, STATUS, BYTESTRANSFERRED and
// FAILUREREASON, and the notifications their changes cause.
#pragma once

#include "sim/commands.h"
#include "sim/console.h"
#include "sim/state.h"

#include <string_view>

namespace sim {

// "OPEN FILETRANSFER [<user>]": the client opens its file window. Naming a
// user stands for the user picking a file there: an outgoing transfer to that
// user begins, waiting for the contact to accept.
Outcome open_filetransfer(State &state, std::string_view user);

// Console: a contact sends the user a file ("sendfile <user> <size> <name...>").
ConsoleResult console_send_file(State &state, std::string_view args);
// Console: a transfer's STATUS changes ("xferstatus <id> <STATUS>"); COMPLETED
// reports every byte transferred first.
ConsoleResult console_transfer_status(State &state, std::string_view args);
// Console: bytes transferred so far ("xferbytes <id> <n>").
ConsoleResult console_transfer_bytes(State &state, std::string_view args);
// Console: a transfer fails ("failxfer <id> <REASON>"): FAILUREREASON, then
// STATUS FAILED (CANCELLED for REMOTELY_CANCELLED).
ConsoleResult console_fail_transfer(State &state, std::string_view args);

// The failure reasons the client reports.
bool is_failure_reason(std::string_view reason);

}  // namespace sim
