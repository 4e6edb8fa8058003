// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket's line protocol: escaping and line splitting.
#include "sim/control_protocol.h"
#include "sim/control_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::control {
namespace {

// The backslash itself has to be escaped too. Otherwise a text containing the two characters "\n"
// would come back as a real line break.
TEST(ControlEscape, KeepsEveryTextOnOneLineAndRoundTrips) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\n", "crlf\\r\\n"},
      {"a \\n that is no newline", "a \\\\n that is no newline"},
      {"\\", "\\\\"},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(escape(c.text), c.escaped);
    EXPECT_EQ(unescape(c.escaped), c.text);
  }
  // Sequences that escape() doesn't produce pass through unchanged.
  EXPECT_EQ(unescape("odd \\t and trailing \\"), "odd \\t and trailing \\");
}

TEST(ControlLineBuffer, HandsOutCompleteLinesOnly) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  const auto drain = [&] {
    while (auto line = buffer.next_line()) lines.push_back(*line);
  };
  // The pieces cut lines at awkward places: "PI" and "NG" join to PING, and the "\r" after LOG is
  // dropped although its "\n" arrives in the next piece.
  for (const std::string piece : {"PI", "NG\nLOG\r", "\n\nINJECT USER a", " MOOD_TEXT x"}) {
    buffer.append(piece.data(), piece.size());
    drain();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"PING", "LOG", ""}));
  // The unfinished line stays buffered, 25 bytes here, until its newline comes.
  EXPECT_EQ(buffer.pending(), std::string("INJECT USER a MOOD_TEXT x").size());
  buffer.append("\n", 1);
  drain();
  EXPECT_EQ(lines.back(), "INJECT USER a MOOD_TEXT x");
  EXPECT_EQ(buffer.pending(), 0u);
}

TEST(ControlResponseFormat, DataLinesThenStatus) {
  // The "| " prefix keeps data apart from the closing status line, even if the data reads "OK".
  EXPECT_EQ(format_response({true, "", {"SET USERSTATUS AWAY", "two\nlines"}}),
            "| SET USERSTATUS AWAY\n| two\\nlines\nOK\n");
  EXPECT_EQ(format_response({false, "no plugin\nwindow", {}}), "ERR no plugin\\nwindow\n");
}

}  // namespace
}  // namespace sim::control
