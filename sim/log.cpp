#include "sim/log.h"

#include <cstdio>

namespace sim {
namespace {

std::FILE *log_file = nullptr;  // NULL: stderr; left open until the process ends

}  // namespace

void log_line(std::string_view text) {
  std::FILE *out = log_file != nullptr ? log_file : stderr;
  std::fprintf(out, "skype_sim: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out);
}

bool log_to_file(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return false;
  log_file = file;
  return true;
}

}  // namespace sim
