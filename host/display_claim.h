// SPDX-License-Identifier: GPL-2.0-or-later
// Display numbers for the X servers that tests, benchmarks and the demo start.
//
// Every number is claimed with an exclusive flock on a file of its own in a
// directory that all of them share (demo/services.sh claims the same way).
// The X server started on the number inherits the locked descriptor, so the
// number becomes free again only when both the claimant and its server are
// gone: a new server never takes a number whose old server is still shutting
// down (and would then remove the new server's socket file and lock file),
// and servers never probe each other's numbers as Xvfb's -displayfd does.
#pragma once

#include <string>

namespace host {

struct DisplayClaim {
  int number = -1;  // the display is ":<number>"
  int fd = -1;      // the locked descriptor; must stay open in the X server
  std::string name() const { return ":" + std::to_string(number); }
};

// Claims a number that no claimant holds and no other X server of this
// machine uses. Throws std::runtime_error when none is free.
DisplayClaim claim_display_number();

// Claims the next number after a failed start on `failed` (released first).
DisplayClaim claim_another_display_number(DisplayClaim &failed);

// Closes this process's descriptor; the number is free once the server's
// copy is closed too (it has exited).
void release_display_number(DisplayClaim &claim);

// Tests that run or look for processes named "skype" (the plugin looks for
// the user's client by that name) must not overlap, also not across test
// runs of other builds on the same machine: this waits for a machine-wide
// lock and keeps it until the process exits (a second call returns at once).
void hold_skype_process_lock();

// Waits until the process runs under the command name `name` (the kernel
// keeps its first 15 characters), that is until exec has renamed it, however
// long a busy machine takes. False when it ended first or after 20 s.
bool wait_for_command_name(int pid, const std::string &name);

}  // namespace host
