// SPDX-License-Identifier: GPL-2.0-or-later
// Xvfb and the simulator as child processes of the test: started, waited
// for, logged to files in a private work directory, and stopped. Children
// die with the test process (PR_SET_PDEATHSIG), so a crashed or killed test
// leaves nothing running.
#include "host/plugin_test.h"
#include "host/temp_dir.h"
#include "host/display_claim.h"

#include "channel/glib_ptr.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace host {

std::string source_dir() { return SKYPE_SOURCE_DIR; }
std::string plugin_dir() {
  const char *other = g_getenv("SKYPE_TEST_PLUGIN_DIR");
  return other != nullptr && *other != '\0' ? other : SKYPE_PLUGIN_DIR;
}
std::string plugin_file() {
  GCharPtr path(g_build_filename(plugin_dir().c_str(), "libskype.so", nullptr));
  return path.get();
}
std::string simulator_path() { return SKYPE_SIM_PATH; }

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Children still running, killed at exit if their owner never stopped them.
std::set<pid_t> &live_children() {
  static auto *children = new std::set<pid_t>;
  return *children;
}

void kill_live_children() {
  for (pid_t pid : live_children()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  live_children().clear();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void append_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::app) << text;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Starts argv[0] (a full path) with stdout and stderr appended to log_path.
// keep_fd stays open in the child (Xvfb keeps its display claim).
pid_t spawn(const std::vector<std::string> &args, const std::string &log_path, int keep_fd = -1) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open " + log_path);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execv(argv[0], argv.data());
    static const char message[] = "exec failed\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  if (pid < 0) throw std::runtime_error("fork failed for " + args[0]);
  static const bool cleanup_registered = (std::atexit(kill_live_children), true);
  (void)cleanup_registered;
  live_children().insert(pid);
  return pid;
}

bool has_exited(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  live_children().erase(pid);
  return true;
}

// SIGTERM, then SIGKILL when it does not go in time; always reaps.
void stop_child(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  while (!has_exited(pid)) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      live_children().erase(pid);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid = -1;
}

bool display_accepts_clients(const std::string &display) {
  Display *connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  XCloseDisplay(connection);
  return true;
}

}  // namespace

struct Services::Impl {
  std::string work_dir;
  std::string display;
  DisplayClaim claim;
  pid_t xvfb = -1;
  pid_t simulator = -1;
  std::string control_dir;
  std::string control_socket;
  std::optional<sim::ControlClient> control;

  std::string display_log_path() const { return work_dir + "/xvfb.log"; }
  std::string simulator_log_path() const { return work_dir + "/simulator.log"; }
};

Services::Services() : impl_(std::make_unique<Impl>()) {
  // The plugin attaches only to the Skype client program's window: here the
  // simulator is that program.
  GCharPtr program(g_path_get_basename(simulator_path().c_str()));
  g_setenv("SKYPE_CLIENT_PROGRAM", program.get(), FALSE);
  impl_->work_dir = make_temp_dir("skype-e2e-XXXXXX");
  impl_->control_dir = impl_->work_dir + "/sim";
  impl_->control_socket = impl_->control_dir + "/control.sock";
}

Services::~Services() {
  stop_simulator();
  kill_display();
  remove_tree(impl_->work_dir);
}

void Services::start_display(const std::vector<std::string> &server_options) {
  kill_display();
  GCharPtr xvfb(g_find_program_in_path("Xvfb"));
  if (!xvfb) throw std::runtime_error("Xvfb is not installed (bash scripts/setup.sh)");
  // A foreign server may still take a claimed number first; then the next one.
  constexpr int kAttempts = 5;
  impl_->claim = claim_display_number();
  for (int attempt = 1;; ++attempt) {
    impl_->display = impl_->claim.name();
    append_file(impl_->display_log_path(), "--- Xvfb starts on " + impl_->display + "\n");
    // -noreset: by default the server resets when its last client leaves, and
    // a client that connects during the reset (the simulator, right after
    // the readiness probe below disconnected) is refused.
    std::vector<std::string> args{xvfb.get(), impl_->display, "-noreset", "-nolisten", "tcp",
                                  "-screen", "0", "640x480x24"};
    args.insert(args.end(), server_options.begin(), server_options.end());
    impl_->xvfb = spawn(args, impl_->display_log_path(), impl_->claim.fd);
    if (wait_until_display_accepts_clients()) break;
    kill_display();
    if (attempt == kAttempts)
      throw std::runtime_error("Xvfb did not start:\n" + display_log());
    impl_->claim = claim_another_display_number(impl_->claim);
  }
  setenv("DISPLAY", impl_->display.c_str(), 1);
}

// False when Xvfb exited or did not accept a client in time.
bool Services::wait_until_display_accepts_clients() {
  const auto deadline = Clock::now() + kStartTimeout;
  while (!display_accepts_clients(impl_->display)) {
    if (has_exited(impl_->xvfb)) {
      impl_->xvfb = -1;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

const std::string &Services::display() const { return impl_->display; }

void Services::kill_display() {
  stop_child(impl_->xvfb);
  release_display_number(impl_->claim);  // Xvfb has exited: the number is free
}

void Services::pause_display(bool paused) {
  if (impl_->xvfb > 0) kill(impl_->xvfb, paused ? SIGSTOP : SIGCONT);
}

void Services::start_simulator(const std::string &profile_path) {
  stop_simulator();
  g_mkdir_with_parents(impl_->control_dir.c_str(), 0700);
  const std::string ready = impl_->control_dir + "/ready";
  std::remove(ready.c_str());
  append_file(impl_->simulator_log_path(), "--- simulator starts with " + profile_path + "\n");
  impl_->simulator = spawn({simulator_path(), "--profile", profile_path, "--control-dir",
                            impl_->control_dir},
                           impl_->simulator_log_path());

  const auto deadline = Clock::now() + kStartTimeout;
  while (!exists(ready)) {
    if (has_exited(impl_->simulator)) {
      impl_->simulator = -1;
      throw std::runtime_error("the simulator exited before it was ready:\n" + simulator_log());
    }
    if (Clock::now() >= deadline) {
      stop_simulator();
      throw std::runtime_error("the simulator did not get ready in time:\n" + simulator_log());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Replaced in place, so a reference from sim() stays usable across restarts.
  impl_->control.emplace(impl_->control_socket);
}

void Services::stop_simulator() { stop_child(impl_->simulator); }

bool Services::simulator_running() const {
  if (impl_->simulator > 0 && has_exited(impl_->simulator)) impl_->simulator = -1;
  return impl_->simulator > 0;
}

const std::string &Services::control_socket() const { return impl_->control_socket; }

sim::ControlClient &Services::sim() {
  if (!impl_->control) throw std::runtime_error("the simulator was never started");
  return *impl_->control;
}

const std::string &Services::work_dir() const { return impl_->work_dir; }

std::string Services::display_log() const { return read_file(impl_->display_log_path()); }

std::string Services::simulator_log() const { return read_file(impl_->simulator_log_path()); }

std::string write_file(Services &services, const std::string &name, const std::string &text) {
  const std::string path = services.work_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace host
