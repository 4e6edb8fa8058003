// SPDX-License-Identifier: GPL-2.0-or-later
// A GoogleTest fixture for end-to-end tests: a private Xvfb display, the
// Skype client simulator with a profile, and the test host with the plugin.
//
// Each test runs in a process of its own (one libpurple core per process),
// so SetUp starts everything and TearDown stops it. When a test fails, the
// logs of Xvfb and the simulator are printed.
#pragma once

#include "host/test_host.h"
#include "sim/control_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace host {

// The project's source directory (profiles, stand-in programs).
std::string source_dir();
// Path of the built simulator program.
std::string simulator_path();

// Xvfb on a free display and the simulator, started and stopped by tests.
// A start that fails throws std::runtime_error carrying the service's log.
class Services {
 public:
  Services();
  ~Services();  // stops the simulator and Xvfb
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  // Starts Xvfb and sets DISPLAY for this process; waits until it accepts
  // clients. `server_options` go to Xvfb as well ("-extension", "NAME"
  // leaves an extension out).
  void start_display(const std::vector<std::string> &server_options = {});
  // The DISPLAY value, ":<n>".
  const std::string &display() const;
  // Starts (or restarts) the simulator with a profile file and waits until
  // its window is published.
  void start_simulator(const std::string &profile_path);
  void stop_simulator();
  bool simulator_running() const;
  // Kills Xvfb (the display goes away under the plugin).
  void kill_display();
  // Stops (SIGSTOP) or resumes Xvfb: a server that no longer reads.
  void pause_display(bool paused);
  // The simulator's control socket path and control client (the same object
  // across restarts; throws when the simulator was never started).
  const std::string &control_socket() const;
  sim::ControlClient &sim();
  // A private temporary directory removed with the services.
  const std::string &work_dir() const;
  // The logs so far, for failure reports.
  std::string display_log() const;
  std::string simulator_log() const;

 private:
  bool wait_until_display_accepts_clients();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `text` to a new file in the services' work directory; returns its path.
std::string write_file(Services &services, const std::string &name, const std::string &text);

class PluginTest : public ::testing::Test {
 protected:
  // The profile the simulator starts with; default sim/profiles/basic.ini.
  virtual std::string profile_path();
  // How the plugin is loaded; default the built shared object.
  virtual PluginSource plugin_source() const { return PluginSource::SharedObject; }
  // Whether SetUp starts the simulator (false: tests without a Skype client).
  virtual bool start_simulator_at_setup() const { return true; }

  void SetUp() override;
  void TearDown() override;

  // Makes an account (Pidgin-style by default), connects it and runs the main
  // loop until it is connected; fails the test (ADD_FAILURE) otherwise.
  PurpleAccount *login(const std::string &username = "testuser", bool add_to_list = true,
                       int timeout_ms = 15000);

  Host &host() { return *host_; }
  Services &services() { return *services_; }
  sim::ControlClient &sim() { return services_->sim(); }

 private:
  std::unique_ptr<Services> services_;
  Host *host_ = nullptr;
};

}  // namespace host
