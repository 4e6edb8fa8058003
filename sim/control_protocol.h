// SPDX-License-Identifier: GPL-2.0-or-later
// The line protocol of the simulator's control socket, shared by the server
// in the simulator and by ControlClient.
//
// A request is one line. A response is zero or more data lines, each "| "
// followed by the data, then one final line: "OK" or "ERR <reason>". Request
// lines, data and reasons are escaped so that they stay on one line: a
// backslash is written "\\", a line feed "\n" and a carriage return "\r".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim::control {

inline constexpr std::string_view kDataPrefix = "| ";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kErrPrefix = "ERR ";

std::string escape(std::string_view text);
// Undoes escape(); an unknown escape sequence stays as it is.
std::string unescape(std::string_view text);

// Collects bytes from a stream and hands out complete lines, without the
// line feed (and without a carriage return before it).
class LineBuffer {
 public:
  void append(const char *data, std::size_t size) { buffer_.append(data, size); }
  std::optional<std::string> next_line();
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace sim::control
