// SPDX-License-Identifier: GPL-2.0-or-later
// skype_sim --profile FILE --control-dir DIR [--console] [--log FILE] | --help
//
// Stands in for the Skype desktop client on an X display, for tests and
// demonstrations of the plugin.
#include "sim/console.h"
#include "sim/log.h"
#include "sim/simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

// Runs the simulator as a program: it reads the options, chooses where the log goes, then builds a
// Simulator and runs it until it returns or throws. The exit status is 0 after a normal run or
// --help, 2 when the command line is wrong or the log cannot be opened, and 1 when an exception
// ends the run. Log lines are only queued while running, so an exit handler writes out the
// remaining ones.
constexpr const char *kUsage =
    "usage: skype_sim --profile FILE --control-dir DIR [--console] [--log FILE]\n";

// Must end with the console heading, because help() prints the lines of console_help() right below
// it.
constexpr const char *kHelp =
    "\n"
    "Plays the Skype desktop client on the X display named by DISPLAY: it publishes\n"
    "a window as the client does and answers the plugin's API commands from the\n"
    "state that the profile describes.\n"
    "\n"
    "Options:\n"
    "  --profile FILE      the starting state (see below)\n"
    "  --control-dir DIR   folder for the control socket DIR/control.sock, through\n"
    "                      which tests act as the client's contacts, and the file\n"
    "                      DIR/ready, written once the window is published\n"
    "  --console           read console commands (below) from standard input\n"
    "  --log FILE          write the log to FILE instead of standard error\n"
    "  --help              this text\n"
    "\n"
    "Profile: a GLib key file; docs/profiles.md has the details and an example.\n"
    "  [profile]           handle= the own Skype name; other keys are profile\n"
    "                      properties (FULLNAME, MOOD_TEXT ...); USERSTATUS and\n"
    "                      SKYPEVERSION set the client's own status and version;\n"
    "                      API_ACCESS (DENIED, ASK), HANDSHAKE=UNNUMBERED,\n"
    "                      PROTOCOL=N, TRANSFERS=STATUS_FIRST and\n"
    "                      CLEARED_VALUES=BARE: how the client speaks the API\n"
    "  [user:NAME]         one user; keys are API property names (FULLNAME,\n"
    "                      DISPLAYNAME, ONLINESTATUS, MOOD_TEXT ...); BUDDYSTATUS\n"
    "                      defaults to 3 (a contact), ONLINESTATUS to OFFLINE;\n"
    "                      AVATAR=1 gives the user a picture\n"
    "  [group:N]           a contact group: DISPLAYNAME, TYPE (default\n"
    "                      CUSTOM_GROUP), USERS=a, b\n"
    "  [chat:NAME]         a chat: MEMBERS=a b, TOPIC, FRIENDLYNAME, STATUS\n"
    "  [message:N]         a chat message: CHATNAME, FROM_HANDLE, BODY, TYPE\n"
    "                      (SAID), TIMESTAMP, STATUS (READ; RECEIVED: missed)\n"
    "  [generate]          friends=N, groups=M: N more friends in M groups\n"
    "\n"
    "Console commands (over the control socket: \"CONSOLE <command>\"):\n";

// Goes to standard error, after parse_options() has named the exact fault there.
void usage() {
  std::fputs(kUsage, stderr);
  std::fputs("skype_sim --help describes the options, the profile and the console commands\n", stderr);
}

// Goes to standard output, since here the text is the requested result and can be piped to a
// pager.
void help() {
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  for (const std::string &line : sim::console_help()) std::printf("  %s\n", line.c_str());
}

// Looks through all arguments before any are parsed, so --help works without the required options
// and beside unknown ones.
bool wants_help(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

// Says what is wrong with the command line on standard error.
bool parse_options(int argc, char **argv, sim::Options &options, std::string &log_path) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // False for the last argument. An option such as "--log" at the end then falls through to the
    // branch that reports a missing value, and argv is not read past its end.
    const bool has_value = i + 1 < argc;
    if (arg == "--console") options.console = true;
    else if (arg == "--log" && has_value) log_path = argv[++i];
    else if (arg == "--profile" && has_value) options.profile_path = argv[++i];
    else if (arg == "--control-dir" && has_value) options.control_dir = argv[++i];
    else if (arg == "--log" || arg == "--profile" || arg == "--control-dir") {
      std::fprintf(stderr, "skype_sim: %s needs a value\n", arg.c_str());
      return false;
    } else {
      std::fprintf(stderr, "skype_sim: unknown argument: %s\n", arg.c_str());
      return false;
    }
  }
  // Checks for empty strings, so an option given as "" counts as missing too.
  if (options.profile_path.empty() || options.control_dir.empty()) {
    std::fputs("skype_sim: --profile and --control-dir are needed\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (wants_help(argc, argv)) {
    help();
    return 0;
  }
  sim::Options options;
  std::string log_path;
  if (!parse_options(argc, argv, options, log_path)) {
    usage();
    return 2;
  }
  // Done before the simulator exists, so that its first log lines already go to the file.
  // log_to_file() returns right after the failed fopen(), so errno still holds the reason.
  if (!log_path.empty() && !sim::log_to_file(log_path)) {
    std::fprintf(stderr, "skype_sim: cannot open the log %s: %s\n", log_path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  // Writing to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(sim::flush_log);  // also when Xlib ends the process on a lost display
  try {
    // Built inside the try block, so a failure during start-up is reported in the same way as one
    // while running.
    sim::Simulator simulator(options);
    simulator.run();
  } catch (const std::exception &error) {
    // Only queues the line; returning from main() runs the exit handler, which writes it. A
    // simulator that was fully built has already been destroyed by now, so lines logged by its
    // destructor come first.
    sim::log_line(std::string("fatal: ") + error.what());
    // With --log the log is a file; whoever started the simulator sees why it stopped.
    if (!log_path.empty()) std::fprintf(stderr, "skype_sim: %s\n", error.what());
    return 1;
  }
  return 0;
}
