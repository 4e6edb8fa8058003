// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/plugin_test.h"

#include <cstdio>

namespace host {

// Sets up one test's surroundings in order, display, simulator, then plugin host, and takes
// accounts offline before the services go. In between, login() drives the main loop until an
// account connects or fails.
std::string PluginTest::profile_path() { return source_dir() + "/sim/profiles/basic.ini"; }

void PluginTest::SetUp() {
  services_ = std::make_unique<Services>();
  services_->start_display();
  // The simulator is spawned with this process's environment, so start_display() must have set
  // DISPLAY before this.
  if (start_simulator_at_setup()) services_->start_simulator(profile_path());
  host_ = &Host::get(plugin_source());
  if (host_->source() != plugin_source())
    GTEST_SKIP() << "this test loads the plugin differently; run it in a process of its own";
  ASSERT_NE(host_->plugin(), nullptr) << "the plugin did not load:\n" << host_->dump_events();
}

void PluginTest::TearDown() {
  if (HasFailure() && services_) {
    std::fprintf(stderr, "----- Xvfb log -----\n%s", services_->display_log().c_str());
    std::fprintf(stderr, "----- simulator log -----\n%s", services_->simulator_log().c_str());
    if (host_) std::fprintf(stderr, "----- host events -----\n%s", host_->dump_events().c_str());
  }
  // Accounts go offline while the client and the display are still there.
  if (host_) host_->disconnect_all();
  services_.reset();
}

PurpleAccount *PluginTest::login(const std::string &username, bool add_to_list, int timeout_ms) {
  PurpleAccount *account = host_->new_account(username, add_to_list);
  // Events pile up over the process's life, so only an error beyond this count ends the wait: with
  // 2 recorded before, the third does.
  const std::size_t errors_before = host_->texts("conn_error").size();
  host_->connect(account);
  const bool connected = host_->run_until(
      [&] {
        return purple_account_is_connected(account) ||
               host_->texts("conn_error").size() > errors_before;
      },
      timeout_ms);
  // The wait also ends on a connection error, so the account's state is checked again.
  if (!connected || !purple_account_is_connected(account))
    ADD_FAILURE() << "account " << username << " did not connect; events:\n" << host_->dump_events();
  return account;
}

}  // namespace host
