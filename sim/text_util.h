// SPDX-License-Identifier: GPL-2.0-or-later
// Small text helpers for the line-oriented API and control protocols.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The first word of `text` (up to the first space) and the rest after that
// one space. Leading spaces are skipped; the rest keeps its own spaces.
inline std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {{}, {}};
  text.remove_prefix(start);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// Splits at every occurrence of `separator`; "" gives no pieces.
std::vector<std::string> split_list(std::string_view text, std::string_view separator);

// Joins with `separator` between the pieces.
std::string join_list(const std::vector<std::string> &pieces, std::string_view separator);

// A name list as a profile writes it: "a, b", "a,b" or "a;b", spaces trimmed.
std::vector<std::string> parse_name_list(std::string_view text);

// `text` cut to a length fit for one log line, with a note of its full size.
std::string abbreviate(std::string_view text, std::size_t max = 300);

// Case-insensitive (ASCII) substring test.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle);

}  // namespace sim
