// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/control_protocol.h"

namespace sim::control {

// Keeps text on a single protocol line and cuts a byte stream back into lines. A sender escapes
// first and then adds the line feed; a receiver cuts lines with next_line() and then unescapes. In
// that order, a line feed inside the data cannot end a line.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A lone backslash at the end has no partner and is kept.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\') out += '\\';
    else if (next == 'n') out += '\n';
    else if (next == 'r') out += '\r';
    else {
      out += c;
      continue;
    }
    // Skips the second character of the pair, so an escaped backslash followed by "n" does not
    // become a line feed.
    ++i;
  }
  return out;
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t end = buffer_.find('\n', start_);
  if (end == std::string::npos) {
    // Keep the unread tail only, so a long stream does not pile up.
    buffer_.erase(0, start_);
    start_ = 0;
    return std::nullopt;
  }
  std::size_t stop = end;
  if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
  std::string line = buffer_.substr(start_, stop - start_);
  // Only the offset moves, so taking many lines from one chunk does not shift the buffer each
  // time.
  start_ = end + 1;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return line;
}

}  // namespace sim::control
