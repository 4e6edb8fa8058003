// SPDX-License-Identifier: GPL-2.0-or-later
// Checks shared by the fuzz harnesses. A failed check prints what failed and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Kinds of fault that the harnesses detect, for SKYPE_FUZZ_TOLERATE.
enum class Fault {
  InvalidUtf8,     // "utf8": text that reaches libpurple or a handler is no UTF-8
  ControlInCommand,  // "command": an outgoing command holds a control character
  EmptyName,       // "empty": a name or identifier that is empty once libpurple strips
                   // control characters, handed to libpurple
  ControlInText,   // "control": a control character in markup that the UI shows
};

// Aborts with `what` unless `ok`.
void require(bool ok, const char *what);
// A fault of a kind that someone is fixing can be tolerated for a while:
// SKYPE_FUZZ_TOLERATE="utf8,command" makes such a fault a note on stderr
// (printed once per kind) instead of a crash.
void report(Fault fault, const std::string &detail);

// Reports Fault::ControlInText when `text` holds a control character other
// than tab, line feed and carriage return (NULL passes).
void check_no_controls(const char *where, const char *text);

// Reports Fault::InvalidUtf8 unless `text` is valid UTF-8 (NULL passes).
// `where` says which libpurple field or handler argument it is.
void check_utf8(const char *where, const char *text);
void check_utf8(const char *where, std::string_view text);

// The text with bytes outside printable ASCII written as \xNN, for reports.
std::string escaped(std::string_view text);

// The input cut at line feeds (the last line may be empty).
std::vector<std::string> split_lines(const std::uint8_t *data, std::size_t size);

}  // namespace fuzz
