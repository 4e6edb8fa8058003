// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace sim {
namespace {

std::FILE *log_file = nullptr;  // NULL: stderr; left open until the process ends
// Lines not yet written: they go out when the simulator is about to wait, so
// that writing the log never delays an answer to the plugin.
std::string pending;

// The time of day to the millisecond, "07:36:44.123": lines can be set beside
// the logs of the other programs of a test when one fails.
void time_of_day(char (&out)[32]) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
}

}  // namespace

void log_line(std::string_view text) {
  char time[32];
  time_of_day(time);
  pending.append("skype_sim: ").append(time).append(" ").append(text).append("\n");
}

void flush_log() {
  if (pending.empty()) return;
  std::FILE *out = log_file != nullptr ? log_file : stderr;
  std::fwrite(pending.data(), 1, pending.size(), out);
  std::fflush(out);
  pending.clear();
}

bool log_to_file(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return false;
  log_file = file;
  return true;
}

}  // namespace sim
