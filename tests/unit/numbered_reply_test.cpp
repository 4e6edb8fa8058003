// SPDX-License-Identifier: GPL-2.0-or-later
// Splitting numbered replies "#<n> <reply>" into number and text.
#include "channel/skype_messaging.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberedCase {
  std::string message;
  bool numbered;
  // Compared only in rows where numbered is true; refused rows fill it with 0.
  std::uint32_t number;
  std::string reply;
};

// The digits must follow the # directly, so "# 5 OK" is refused, and must fit 32 bits: 4294967295
// is taken, 4294967296 is not. Leading zeros do not count: "#007 x" gives 7.
TEST(ParseNumbered, NumberAndReplyText) {
  const NumberedCase cases[] = {
      {"#12 OK", true, 12, "OK"},
      {"#5     OK", true, 5, "OK"},
      {"#5\t\n\v\f\r OK", true, 5, "OK"},  // any white space, vertical tab too
      {"#5\v", true, 5, ""},
      {"#007 x", true, 7, "x"},
      {"#4294967295 max", true, 4294967295u, "max"},
      {"#4294967296 too big", false, 0, ""},
      {"#18446744073709551616", false, 0, ""},
      {"# 5 OK", false, 0, ""},
      {"#", false, 0, ""},
      {"USER bob", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const NumberedCase &c : cases) {
    std::uint32_t number = 0;
    std::string_view reply;
    EXPECT_EQ(skype_parse_numbered(c.message, number, reply), c.numbered) << c.message;
    // After a refusal, what the parser left in number and reply is deliberately not checked.
    if (!c.numbered) continue;
    EXPECT_EQ(number, c.number) << c.message;
    EXPECT_EQ(reply, c.reply) << c.message;
  }
}

}  // namespace
