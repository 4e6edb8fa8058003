#include "sim/log.h"

#include <cstdio>

namespace sim {

void log_line(std::string_view text) {
  std::fprintf(stderr, "skype_sim: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace sim
