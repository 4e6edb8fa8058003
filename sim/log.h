// The simulator's own log: one line per event on stderr, flushed at once, so
// a test that fails can show what the simulator saw and sent.
#pragma once

#include <string_view>

namespace sim {

void log_line(std::string_view text);

}  // namespace sim
