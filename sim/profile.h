// SPDX-License-Identifier: GPL-2.0-or-later
// Loading the simulated client's starting state from a profile file (a GLib
// key file). Sections: [profile] (own handle, profile properties, optional
// USERSTATUS and SKYPEVERSION), [user:<name>] (a user's API properties as
// given; BUDDYSTATUS defaults to 3, ONLINESTATUS to OFFLINE), [group:<n>]
// (DISPLAYNAME, TYPE defaulting to CUSTOM_GROUP, USERS "a, b"), [chat:<name>]
// (MEMBERS "a b", TOPIC, FRIENDLYNAME, STATUS defaulting to DIALOG for two
// members with the own user, MULTI_SUBSCRIBED with the own user among more,
// UNSUBSCRIBED for a chat the own user is not in), [message:<n>] (a chat
// message: CHATNAME and FROM_HANDLE required, TYPE defaulting to SAID,
// STATUS to READ, RECEIVED for a message that arrived while offline;
// TIMESTAMP to the start) and an optional [generate] (friends=<n>, groups=<n>) that adds friends
// user0001... spread over as many generated custom groups. A user's AVATAR
// is 1 (the built-in picture) or a picture file; load_profile makes a
// relative file name relative to the profile's folder.
#pragma once

#include "sim/state.h"

#include <string>
#include <string_view>

namespace sim {

// Both throw std::runtime_error with a reason when the profile is unusable.
State parse_profile(std::string_view text);
State load_profile(const std::string &path);

// The client-wide settings of a fresh client (USERSTATUS ONLINE ...).
void set_client_defaults(State &state);

}  // namespace sim
