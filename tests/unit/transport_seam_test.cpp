// SPDX-License-Identifier: GPL-2.0-or-later
// The replaceable transport: commands reach it whole and numbered, and a
// reply it files at once is the outcome its request gets.
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "host/ask.h"
#include "glib_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sent;

// Answers every numbered command with "<reply of the command>" at once.
void answering_transport(std::string message) {
  sent.push_back(message);
  std::uint32_t number = 0;
  std::string_view command;
  if (!skype_parse_numbered(message, number, command)) return;
  const std::string reply = command == "PING" ? "PONG" : "ERROR 2 unknown command";
  skype_message_received_from_client(("#" + std::to_string(number) + " " + reply).c_str());
}

SkypeReply ask(const std::string &command) {
  return host::await_outcome(unit::GLibLoop::run_until, [&command](SkypeReplyHandler handler) {
    return skype_request(nullptr, command, std::move(handler));
  });
}

TEST(TransportSeam, CommandsGoToTheReplacementAndItsRepliesAreMatched) {
  unit::GLibLoop loop;
  sent.clear();
  skype_set_transport(answering_transport);
  skype_messaging_set_next_number(41);
  const SkypeReply pong = ask("PING");
  const SkypeReply error = ask("FROB");
  skype_set_transport(nullptr);  // the X11 channel again

  EXPECT_EQ(host::describe(pong), "value PONG");
  EXPECT_EQ(host::describe(error), "error 2 unknown command");
  EXPECT_EQ(sent, (std::vector<std::string>{"#41 PING", "#42 FROB"}));
}

}  // namespace
