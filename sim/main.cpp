// skype_sim --profile FILE --control-dir DIR [--console] [--log FILE]
//
// Stands in for the Skype desktop client on an X display, for tests and
// demonstrations of the plugin.
#include "sim/log.h"
#include "sim/simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: skype_sim --profile FILE --control-dir DIR [--console] [--log FILE]\n");
}

bool parse_options(int argc, char **argv, sim::Options &options, std::string &log_path) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--console") options.console = true;
    else if (arg == "--log" && i + 1 < argc) log_path = argv[++i];
    else if (arg == "--profile" && i + 1 < argc) options.profile_path = argv[++i];
    else if (arg == "--control-dir" && i + 1 < argc) options.control_dir = argv[++i];
    else return false;
  }
  return !options.profile_path.empty() && !options.control_dir.empty();
}

}  // namespace

int main(int argc, char **argv) {
  sim::Options options;
  std::string log_path;
  if (!parse_options(argc, argv, options, log_path)) {
    usage();
    return 2;
  }
  if (!log_path.empty() && !sim::log_to_file(log_path)) {
    std::fprintf(stderr, "skype_sim: cannot open the log %s: %s\n", log_path.c_str(),
                 std::strerror(errno));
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
