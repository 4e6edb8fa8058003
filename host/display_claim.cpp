// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/display_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace host {

namespace {

// Far above the numbers that desktops and other tools use, and wide enough
// for hundreds of parallel tests. demo/services.sh uses the same range.
constexpr int kFirstNumber = 400;
constexpr int kNumberCount = 4000;
constexpr const char *kClaimDir = "/tmp/skype-test-displays";

bool path_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// True when some X server listens on the number's abstract socket, the one
// that clients try first and that nobody can remove.
bool abstract_socket_in_use(int number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                   "/tmp/.X11-unix/X%d", number);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  const bool in_use = connect(fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
  close(fd);
  return in_use;
}

// An X server outside our claims (a desktop, a stale lock) owns the number.
bool used_by_other_server(int number) {
  const std::string n = std::to_string(number);
  return path_exists("/tmp/.X" + n + "-lock") || abstract_socket_in_use(number);
}

int open_claim_dir() {
  if (mkdir(kClaimDir, 01777) == 0) chmod(kClaimDir, 01777);  // shared by every user
  return 0;
}

// Locks the number's claim file; -1 when another claimant holds it.
int lock_number(int number) {
  const std::string path = std::string(kClaimDir) + "/" + std::to_string(number) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

DisplayClaim claim_from(int offset) {
  open_claim_dir();
  for (int i = 0; i < kNumberCount; ++i) {
    const int number = kFirstNumber + (offset + i) % kNumberCount;
    const int fd = lock_number(number);
    if (fd < 0) continue;
    if (used_by_other_server(number)) {
      close(fd);
      continue;
    }
    return DisplayClaim{number, fd};
  }
  throw std::runtime_error("no free X display number below " +
                           std::to_string(kFirstNumber + kNumberCount));
}

}  // namespace

DisplayClaim claim_display_number() {
  // Spread over the range so parallel claimants seldom meet.
  return claim_from(static_cast<int>(getpid()) % kNumberCount);
}

DisplayClaim claim_another_display_number(DisplayClaim &failed) {
  const int next = failed.number - kFirstNumber + 1;
  release_display_number(failed);
  return claim_from(next);
}

void hold_skype_process_lock() {
  // flock() locks an open file description: a second descriptor of this
  // process would wait for the first one for ever. One is enough.
  static int held_fd = -1;
  if (held_fd >= 0) return;
  open_claim_dir();
  const std::string path = std::string(kClaimDir) + "/skype-process.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  while (flock(fd, LOCK_EX) != 0) {
  }
  held_fd = fd;  // deliberately left open: the lock goes with the process
}

bool wait_for_command_name(int pid, const std::string &name) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  const std::string wanted = "(" + name.substr(0, 15) + ") ";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;  // gone
    const std::size_t found = text.find(wanted);
    if (found != std::string::npos) {
      const char state = text[found + wanted.size()];
      return state != 'Z' && state != 'X';
    }
    if (text.find(") Z ") != std::string::npos) return false;  // ended before exec
    usleep(10 * 1000);
  }
  return false;
}

void release_display_number(DisplayClaim &claim) {
  if (claim.fd >= 0) close(claim.fd);
  claim = DisplayClaim{};
}

}  // namespace host
