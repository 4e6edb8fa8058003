// SPDX-License-Identifier: GPL-2.0-or-later
// One message from the plugin in, the messages that go back out: strips and
// restores the "#<n> " tag, keeps the log of received commands, and applies
// the control socket's rules (simulated errors, ignored commands, mute).
#pragma once

#include "sim/commands.h"
#include "sim/state.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::string_view kSimulatedError = "ERROR 9901 simulated error";

class ApiSession {
 public:
  enum class Rule { Error, NoReply };

  explicit ApiSession(State &state) : handler_(state) {}

  // The messages to send back for one received message, in sending order.
  std::vector<std::string> receive(std::string_view message);

  // Commands (compared without their tag) matching the glob get the rule.
  void add_rule(Rule rule, std::string glob) { rules_.push_back({rule, std::move(glob)}); }
  void clear_rules() { rules_.clear(); }
  // While muted, commands are logged but neither carried out nor answered.
  void set_muted(bool muted) { muted_ = muted; }

  // Every command received, in order, without its tag.
  const std::vector<std::string> &received() const { return received_; }
  void clear_received() { received_.clear(); }

 private:
  struct RuleEntry {
    Rule rule;
    std::string glob;
  };
  const RuleEntry *matching_rule(const std::string &command) const;

  CommandHandler handler_;
  std::vector<RuleEntry> rules_;
  std::vector<std::string> received_;
  bool muted_ = false;
};

// Splits "#<n> command" into the tag "#<n>" and the command; an untagged
// message gives an empty tag.
std::pair<std::string_view, std::string_view> split_tag(std::string_view message);

}  // namespace sim
