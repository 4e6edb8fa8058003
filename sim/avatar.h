// SPDX-License-Identifier: GPL-2.0-or-later
// The picture the simulated client writes for a contact's avatar: a small
// valid JPEG (4x4 pixels), the format the plugin names its avatar files for.
#pragma once

#include <string>
#include <string_view>

namespace sim {

std::string_view avatar_jpeg();

// Writes the picture to `path`, replacing the file; false on failure.
bool write_avatar_image(const std::string &path);
// Writes a contact's picture: the built-in one for "1", else a copy of the
// picture file `avatar` names. False when it cannot be read or written.
bool write_contact_avatar(const std::string &avatar, const std::string &path);

}  // namespace sim
