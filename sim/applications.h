// SPDX-License-Identifier: GPL-2.0-or-later
// Application-to-application streams, as the typing notices of the plugin
// use them ("libpurple_typing"). An APPLICATION object keeps its open
// streams in STREAMS ("alice:1 bob:2"); stream numbers count up per
// application. A contact that is online runs the application at its end, so
// CONNECT opens a stream to it; the datagrams the plugin sends over a stream
// are recorded as delivered to the contact.
#pragma once

#include "sim/commands.h"
#include "sim/state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::string_view kApplication = "APPLICATION";
inline constexpr std::string_view kTypingApplication = "libpurple_typing";
// The simulator's record of datagrams delivered to contacts.
inline constexpr std::string_view kDatagramRecord = "SIM_DATAGRAM";

// "ALTER APPLICATION <name> CONNECT|DATAGRAM ..."; nullopt for other commands.
std::optional<Outcome> application_command(State &state, std::string_view command);

// A contact's datagram to the own user over an application the plugin
// created, opening a stream first when there is none. `error` tells a
// refusal in words for the console.
struct Delivery {
  std::string error;
  std::vector<std::string> notifications;
};
Delivery contact_datagram(State &state, std::string_view application, std::string_view user,
                          std::string_view text);

// The datagrams delivered to contacts, in order: "<user>:<stream> <text>".
std::vector<std::string> delivered_datagrams(const State &state);

}  // namespace sim
