// skype_sim --profile FILE --control-dir DIR [--console]
//
// Stands in for the Skype desktop client on an X display, for tests and
// demonstrations of the plugin.
#include "sim/log.h"
#include "sim/simulator.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr, "usage: skype_sim --profile FILE --control-dir DIR [--console]\n");
}

bool parse_options(int argc, char **argv, sim::Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--console") options.console = true;
    else if (arg == "--profile" && i + 1 < argc) options.profile_path = argv[++i];
    else if (arg == "--control-dir" && i + 1 < argc) options.control_dir = argv[++i];
    else return false;
  }
  return !options.profile_path.empty() && !options.control_dir.empty();
}

}  // namespace

int main(int argc, char **argv) {
  sim::Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    sim::Simulator simulator(options);
    simulator.run();
  } catch (const std::exception &error) {
    sim::log_line(std::string("fatal: ") + error.what());
    return 1;
  }
  return 0;
}
