// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's own log: one line per event on stderr (or a file), with
// the time of day, so a test that fails can show what the simulator saw and
// sent, and when. Lines are written out by flush_log, which the simulator
// calls before it waits for input and before it ends.
#pragma once

#include <string>
#include <string_view>

namespace sim {

void log_line(std::string_view text);
// Writes out the lines logged so far.
void flush_log();

// Sends the log to a file (appending) instead of stderr, so that a console
// on the terminal stays readable. False when the file cannot be opened.
bool log_to_file(const std::string &path);

}  // namespace sim
