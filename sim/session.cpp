// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/session.h"

#include "sim/text_util.h"

#include <fnmatch.h>

namespace sim {

// The views point into `message`. "#7  PING" gives "#7" and "PING"; "#7" alone is a tag with an
// empty command.
std::pair<std::string_view, std::string_view> split_tag(std::string_view message) {
  if (message.empty() || message.front() != '#') return {{}, message};
  const std::size_t space = message.find(' ');
  if (space == std::string_view::npos) return {message, {}};
  std::string_view command = message.substr(space + 1);
  command.remove_prefix(std::min(command.find_first_not_of(' '), command.size()));
  return {message.substr(0, space), command};
}

const ApiSession::RuleEntry *ApiSession::matching_rule(const std::string &command) const {
  // Rules are tried in the order they were added, and the first match decides.
  for (const RuleEntry &entry : rules_)
    if (fnmatch(entry.glob.c_str(), command.c_str(), 0) == 0) return &entry;
  return nullptr;
}

std::string ApiSession::tagged(std::string_view tag, std::string_view command,
                               std::string_view text) const {
  const std::string_view verb = split_word(command).first;
  const auto handshake = state_.client.find("HANDSHAKE");
  const bool unnumbered = handshake != state_.client.end() && handshake->second == "UNNUMBERED" &&
                          (verb == "NAME" || verb == "PROTOCOL");
  if (tag.empty() || unnumbered) return std::string(text);
  return std::string(tag) + " " + std::string(text);
}

std::vector<std::string> ApiSession::receive(std::string_view message) {
  const auto [tag, command] = split_tag(message);
  received_.emplace_back(command);
  if (muted_) return {};

  const RuleEntry *rule = matching_rule(received_.back());
  if (rule != nullptr && rule->rule == Rule::NoReply) return {};
  if (rule != nullptr && rule->rule == Rule::Error) return {tagged(tag, command, kSimulatedError)};
  const auto [verb, program] = split_word(command);
  if (verb == "NAME" && !program.empty() && state_.client["API_ACCESS"] == "ASK") {
    held_names_.emplace_back(tag);  // the client's user is asked first
    return {};
  }
  Outcome outcome = handler_.handle(command);
  if (rule != nullptr && rule->rule == Rule::Pad && outcome.reply.size() + 1 < rule->bytes)
    outcome.reply += ' ' + std::string(rule->bytes - outcome.reply.size() - 1, 'x');
  if (rule != nullptr && rule->rule == Rule::FreezeAfter) freeze_requested_ = true;
  std::vector<std::string> out{tagged(tag, command, outcome.reply)};
  for (std::string &note : outcome.notifications) out.push_back(std::move(note));
  return out;
}

std::vector<std::string> ApiSession::answer_held_names(bool allowed) {
  state_.client["API_ACCESS"] = allowed ? "ALLOWED" : "DENIED";
  std::vector<std::string> out;
  for (const std::string &tag : held_names_)
    out.push_back(tagged(tag, "NAME", allowed ? std::string_view("OK") : errors::kAccessDenied));
  held_names_.clear();
  return out;
}

}  // namespace sim
