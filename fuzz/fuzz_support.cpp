// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/fuzz_support.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// Turns failed checks into a message on stderr and an abort, with a way to let chosen kinds of
// fault pass. The text checks build a detail with escaped() and hand it to report(), which asks
// tolerated() before aborting; require() has no such exception. After a tolerated fault report()
// returns, so its callers must be able to go on.
const char *fault_name(Fault fault) {
  switch (fault) {
    case Fault::InvalidUtf8: return "utf8";
    case Fault::ControlInCommand: return "command";
    case Fault::EmptyName: return "empty";
    case Fault::ControlInText: return "control";
  }
  return "?";
}

bool tolerated(Fault fault) {
  const char *list = std::getenv("SKYPE_FUZZ_TOLERATE");
  if (list == nullptr) return false;
  const std::string_view name = fault_name(fault);
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    // Entries must match exactly, spaces included: in "utf8, command" the second entry is "
    // command" and matches nothing.
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    // The backslash is escaped as well, so a literal \x41 in the text cannot be mistaken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void require(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void report(Fault fault, const std::string &detail) {
  if (!tolerated(fault)) {
    std::fprintf(stderr, "fuzz check failed [%s]: %s\n", fault_name(fault), detail.c_str());
    std::abort();
  }
  // Indexed by the value of the Fault, so a new kind needs a larger array as well as a name in
  // fault_name.
  static bool noted[4];
  bool &seen = noted[static_cast<int>(fault)];
  if (!seen) std::fprintf(stderr, "fuzz: tolerated known fault [%s]: %s\n", fault_name(fault), detail.c_str());
  seen = true;
}

void check_utf8(const char *where, std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return;
  report(Fault::InvalidUtf8, std::string(where) + " is not UTF-8: \"" + escaped(text) + "\"");
}

void check_no_controls(const char *where, const char *text) {
  if (text == nullptr) return;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes of multi-byte UTF-8 characters are 0x80 or more, so a byte-wise test never hits one.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      report(Fault::ControlInText, std::string(where) + " holds a control character: \"" + escaped(text) + "\"");
      return;
    }
  }
}

void check_utf8(const char *where, const char *text) {
  if (text != nullptr) check_utf8(where, std::string_view(text));
}

std::vector<std::string> split_lines(const std::uint8_t *data, std::size_t size) {
  // Starting with one line keeps back() valid and makes empty input give one empty line.
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(data[i]);
  }
  return lines;
}

}  // namespace fuzz
