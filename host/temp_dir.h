// SPDX-License-Identifier: GPL-2.0-or-later
// Throw-away directories for the host's user directory and the services'
// logs, sockets and profiles.
#pragma once

#include <string>

namespace host {

// Makes a new private directory under the system's temporary directory from
// a template ending in "XXXXXX"; throws std::runtime_error on failure.
std::string make_temp_dir(const char *name_template);
// Removes a directory and everything in it; quietly does nothing for "".
void remove_tree(const std::string &path);

}  // namespace host
