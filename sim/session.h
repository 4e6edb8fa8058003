// SPDX-License-Identifier: GPL-2.0-or-later
// One message from the plugin in, the messages that go back out: strips and
// restores the "#<n> " tag, keeps the log of received commands, and applies
// the control socket's rules (simulated errors, ignored commands, mute).
#pragma once

#include "sim/commands.h"
#include "sim/state.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

inline constexpr std::string_view kSimulatedError = "ERROR 9901 simulated error";

class ApiSession {
 public:
  // Error: the simulated error; NoReply: no answer; Pad: the usual answer,
  // padded with a space and 'x's to `bytes` (a client's long answer);
  // FreezeAfter: the usual answer, then the client hangs (see
  // take_freeze()).
  enum class Rule { Error, NoReply, Pad, FreezeAfter };

  explicit ApiSession(State &state) : state_(state), handler_(state) {}

  // The messages to send back for one received message, in sending order.
  std::vector<std::string> receive(std::string_view message);

  // With API_ACCESS=ASK the client asks its user before it answers "NAME":
  // the answers to every "NAME" held meanwhile, once the user allowed or
  // denied the program (from then on "NAME" is answered at once).
  std::vector<std::string> answer_held_names(bool allowed);

  // Commands (compared without their tag) matching the glob get the rule.
  void add_rule(Rule rule, std::string glob, std::size_t bytes = 0) {
    rules_.push_back({rule, std::move(glob), bytes});
  }
  void clear_rules() { rules_.clear(); }
  // While muted, commands are logged but neither carried out nor answered.
  void set_muted(bool muted) { muted_ = muted; }

  // TRUE once after a command matching a FreezeAfter rule was answered:
  // the client reads nothing more until it thaws.
  bool take_freeze() { return std::exchange(freeze_requested_, false); }

  // Every command received, in order, without its tag.
  const std::vector<std::string> &received() const { return received_; }
  void clear_received() { received_.clear(); }

 private:
  struct RuleEntry {
    Rule rule;
    std::string glob;
    std::size_t bytes;
  };
  const RuleEntry *matching_rule(const std::string &command) const;
  // `text` tagged for the command, unless the client answers this command
  // unnumbered (HANDSHAKE=UNNUMBERED: "NAME" and "PROTOCOL").
  std::string tagged(std::string_view tag, std::string_view command, std::string_view text) const;

  State &state_;
  CommandHandler handler_;
  std::vector<std::string> held_names_;  // the tags of the "NAME"s held
  std::vector<RuleEntry> rules_;
  std::vector<std::string> received_;
  bool muted_ = false;
  bool freeze_requested_ = false;
};

// Splits "#<n> command" into the tag "#<n>" and the command; an untagged
// message gives an empty tag.
std::pair<std::string_view, std::string_view> split_tag(std::string_view message);

}  // namespace sim
