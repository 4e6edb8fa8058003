// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/text_util.h"

#include <algorithm>
#include <cctype>

namespace sim {

// Splits, joins, trims, shortens and searches text, returning new strings that do not depend on
// the views passed in. split_list needs a non-empty separator, since its loop advances by the
// separator's length, and it keeps empty pieces, while parse_name_list drops them.
std::vector<std::string> split_list(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.emplace_back(text);
  return pieces;
}

std::string join_list(const std::vector<std::string> &pieces, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(pieces[i]);
  }
  return joined;
}

std::vector<std::string> parse_name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The last pass may start right at the end, where the empty name is dropped; after it `start` is
  // past the size and the loop ends. "a, ;b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    const std::size_t first = name.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
      names.emplace_back(name);
    }
    start = end + 1;
  }
  return names;
}

std::string abbreviate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // `max` limits only the kept bytes; the note comes on top.
  return std::string(text.substr(0, max)) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  const auto same = [](char a, char b) {
    // tolower is undefined for negative values, which a plain char may hold.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), same) !=
         haystack.end();
}

}  // namespace sim
