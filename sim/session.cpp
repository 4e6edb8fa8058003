// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/session.h"

#include <fnmatch.h>

namespace sim {

std::pair<std::string_view, std::string_view> split_tag(std::string_view message) {
  if (message.empty() || message.front() != '#') return {{}, message};
  const std::size_t space = message.find(' ');
  if (space == std::string_view::npos) return {message, {}};
  std::string_view command = message.substr(space + 1);
  command.remove_prefix(std::min(command.find_first_not_of(' '), command.size()));
  return {message.substr(0, space), command};
}

const ApiSession::RuleEntry *ApiSession::matching_rule(const std::string &command) const {
  for (const RuleEntry &entry : rules_)
    if (fnmatch(entry.glob.c_str(), command.c_str(), 0) == 0) return &entry;
  return nullptr;
}

std::vector<std::string> ApiSession::receive(std::string_view message) {
  const auto [tag, command] = split_tag(message);
  received_.emplace_back(command);
  if (muted_) return {};

  const auto tagged = [tag = tag](std::string_view text) {
    return tag.empty() ? std::string(text) : std::string(tag) + " " + std::string(text);
  };
  if (const RuleEntry *rule = matching_rule(received_.back())) {
    if (rule->rule == Rule::NoReply) return {};
    return {tagged(kSimulatedError)};
  }
  Outcome outcome = handler_.handle(command);
  std::vector<std::string> out{tagged(outcome.reply)};
  for (std::string &note : outcome.notifications) out.push_back(std::move(note));
  return out;
}

}  // namespace sim
