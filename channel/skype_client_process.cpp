// SPDX-License-Identifier: GPL-2.0-or-later
// Finding a Skype client of this user among the running processes, and
// starting one.
#include "channel/skype_messaging_x11.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct DirCloser {
  void operator()(DIR *dir) const noexcept { closedir(dir); }
};
struct FileCloser {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

// The process id that a /proc entry name begins with; 0 for names such as
// "self" that are no process.
int process_id_of(const char *entry_name) {
  int pid = 0;
  const std::string_view name(entry_name);
  std::from_chars(name.data(), name.data() + name.size(), pid);
  return pid > 0 ? pid : 0;
}

// The command name in a stat line "<pid> (<name>) <state> ...". The name may
// itself hold ')' or spaces, so it ends at the last ')' of the line, not the
// first. Empty when the line has no such form.
std::string_view command_name_of(std::string_view stat_line) {
  const auto open = stat_line.find('(');
  const auto close = stat_line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
  return stat_line.substr(open + 1, close - open - 1);
}

// The state letter after the command name ("R", "S", "Z" ...); '\0' when
// the line has none.
char process_state_of(std::string_view stat_line) {
  const auto close = stat_line.rfind(')');
  if (close == std::string_view::npos) return '\0';
  const auto state = stat_line.find_first_not_of(' ', close + 1);
  return state != std::string_view::npos ? stat_line[state] : '\0';
}

// The command name of a process that runs as the real user of this process
// and has not ended; "" for any other: one that ended meanwhile, or a
// zombie (state "Z", or "X" while it goes), which waits only for its parent
// to collect it and answers nobody.
std::string own_process_name(int pid) {
  gchar path[64];
  g_snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) return {};  // the process ended meanwhile
  // The name is at most 15 characters; the fields after it hold no ')'.
  char line[512];
  const std::size_t len = std::fread(line, 1, sizeof line, file.get());
  const std::string_view stat_line(line, len);
  const char state = process_state_of(stat_line);
  if (state == 'Z' || state == 'X') return {};
  const std::string name(command_name_of(stat_line));
  struct stat owner {};
  if (name.empty() || stat(path, &owner) != 0 || owner.st_uid != getuid()) return {};
  return name;
}

// True when the process's command name is exactly "skype" and it runs as the
// real user of this process.
bool is_own_skype_process(int pid) { return own_process_name(pid) == "skype"; }

// The kernel keeps the first 15 characters of a command name.
constexpr std::size_t kCommandNameLength = 15;

}  // namespace

std::string skype_own_process_name(int pid) { return pid > 0 ? own_process_name(pid) : std::string(); }

bool skype_is_client_program(const std::string &command_name) {
  const char *program = g_getenv("SKYPE_CLIENT_PROGRAM");
  const std::string_view client = program != nullptr && *program != '\0' ? program : "skype";
  return !command_name.empty() && command_name == client.substr(0, kCommandNameLength);
}

gboolean skype_client_is_running() {
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return FALSE;
  while (const dirent *entry = readdir(proc.get())) {
    const int pid = process_id_of(entry->d_name);
    if (pid != 0 && is_own_skype_process(pid)) return TRUE;
  }
  return FALSE;
}

gboolean skype_client_start(GError **error) {
  GError *raw_error = nullptr;
  if (g_spawn_command_line_async("skype", &raw_error)) return TRUE;
  skype_debug_error("skype", "Could not start skype: %s\n", raw_error->message);
  g_propagate_error(error, raw_error);
  return FALSE;
}
