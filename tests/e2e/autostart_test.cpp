// SPDX-License-Identifier: GPL-2.0-or-later
// Login when no Skype client answers: failing, or starting the client from
// the search path and retrying.
#include "e2e_support.h"
#include "host/display_claim.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2e::connection_error;

const char *const kNotRunning = "Could not connect to Skype process\nSkype not running?";

class AutoStart : public host::PluginTest {
 protected:
  bool start_simulator_at_setup() const override { return false; }

  void SetUp() override {
    host::hold_skype_process_lock();
    host::PluginTest::SetUp();
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    host::PluginTest::TearDown();
  }

  // Makes the search path hold only `dir` in front of the system folders.
  void search_path_first(const std::string &dir) { setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1); }

  PurpleAccount *connect_with_autostart(bool autostart) {
    PurpleAccount *account = host().new_account("testuser");
    purple_account_set_bool(account, "skype_autostart", autostart);
    host().connect(account);
    return account;
  }

  // Puts a "skype" program first on the search path that only leaves a
  // mark when it runs; the path of the mark.
  std::string mark_client_starts() {
    const std::string dir = services().work_dir() + "/recorder";
    const std::string mark = dir + "/started";
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string program = host::write_file(services(), "recorder/skype",
                                                  "#!/bin/sh\ntouch '" + mark + "'\n");
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    search_path_first(dir);
    return mark;
  }
  static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

  std::string old_path_;
};

// Not final: a client that is not running now may run later.
TEST_F(AutoStart, OffFailsAtOnceAndMayBeRetried) {
  const std::string started = mark_client_starts();
  PurpleAccount *account = connect_with_autostart(false);
  ASSERT_TRUE(host().run_until([&] { return !connection_error(host(), kNotRunning).empty(); }));
  EXPECT_FALSE(e2e::error_is_fatal(connection_error(host(), kNotRunning)));
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
  EXPECT_FALSE(exists(started));
}

// Skype quits and the user starts it again: the host's reconnects bring the
// account back, whatever the auto-start setting.
TEST_F(AutoStart, TheAccountComesBackWhenSkypeDoes) {
  search_path_first(services().work_dir() + "/empty");  // auto-start finds no program
  const std::string profile = host::source_dir() + "/sim/profiles/basic.ini";
  host().reconnect_after_errors(50);
  for (const bool autostart : {false, true}) {
    SCOPED_TRACE(autostart ? "auto-start on" : "auto-start off");
    services().start_simulator(profile);
    PurpleAccount *account = connect_with_autostart(autostart);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_connected(account); }, 15000));
    host().clear_events();

    services().stop_simulator();
    ASSERT_TRUE(host().run_until(
        [&] { return !connection_error(host(), "Skype program closed").empty(); }));
    // The host tries again and again while the client is away.
    ASSERT_TRUE(host().run_until([&] { return host().texts("reconnect").size() >= 3; }, 10000))
        << host().dump_events();
    services().start_simulator(profile);
    EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(account); }, 15000))
        << host().dump_events();
    for (const std::string &error : host().texts("conn_error"))
      EXPECT_FALSE(e2e::error_is_fatal(error)) << error;

    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
    // Disabled, it stays away (Pidgin-style accounts are disabled).
    host().iterate(200);
    EXPECT_TRUE(purple_account_is_disconnected(account));
  }
}

TEST_F(AutoStart, AClientOfThisUserThatDoesNotAnswerIsNotStartedAgain) {
  // A process named exactly "skype" that has no window.
  const std::string program = services().work_dir() + "/skype";
  ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
  const pid_t silent = fork();
  if (silent == 0) {
    execl(program.c_str(), "skype", "60", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(host::wait_for_command_name(silent, "skype"));

  const std::string started = mark_client_starts();
  PurpleAccount *account = connect_with_autostart(true);
  const bool failed =
      host().run_until([&] { return !connection_error(host(), kNotRunning).empty(); }) &&
      host().run_until([&] { return purple_account_is_disconnected(account); });
  kill(silent, SIGKILL);
  waitpid(silent, nullptr, 0);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(e2e::error_is_fatal(connection_error(host(), kNotRunning)));
  EXPECT_FALSE(exists(started));
}

// Retrying could only fail the same way: the login ends, naming the cause,
// and libpurple may try again later.
TEST_F(AutoStart, NoClientProgramEndsTheLoginWithTheCause) {
  search_path_first(services().work_dir() + "/empty");
  connect_with_autostart(true);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("conn_error").empty(); }));
  const std::string error = host().texts("conn_error").front();
  EXPECT_NE(error.find("|Could not start Skype: "), std::string::npos) << error;
  EXPECT_FALSE(e2e::error_is_fatal(error));
  EXPECT_TRUE(host().run_until([&] {
    for (const std::string &line : host().debug_lines("skype"))
      if (line.rfind("Could not start skype: ", 0) == 0) return true;
    return false;
  }));
}

// The started client is looked for every 250 ms: the login goes on as soon
// as its window is there, long before the 10 s after which the login would
// be tried again from the start.
TEST_F(AutoStart, StartsTheClientAndLogsInOnceItsWindowAppears) {
  const std::string control_dir = services().work_dir() + "/standin";
  ASSERT_EQ(std::system(("mkdir -p '" + control_dir + "'").c_str()), 0);
  setenv("SKYPE_SIM_PATH", host::simulator_path().c_str(), 1);
  setenv("SKYPE_SIM_PROFILE", (host::source_dir() + "/sim/profiles/basic.ini").c_str(), 1);
  setenv("SKYPE_SIM_CONTROL_DIR", control_dir.c_str(), 1);
  search_path_first(host::source_dir() + "/tests/stand-in");

  const gint64 started = g_get_monotonic_time();
  PurpleAccount *account = connect_with_autostart(true);
  const bool connected = host().run_until([&] { return purple_account_is_connected(account); }, 8000);
  const gint64 waited_ms = (g_get_monotonic_time() - started) / 1000;
  if (exists(control_dir + "/control.sock")) sim::ControlClient(control_dir + "/control.sock").quit();
  EXPECT_TRUE(connected) << "after " << waited_ms << " ms\n" << host().dump_events();
  EXPECT_EQ(host().texts("conn_error"), std::vector<std::string>{});
}

// A client that runs but never shows its window: the login is tried again
// after the same 10 s as ever, and then ends as with any client that does
// not answer.
TEST_F(AutoStart, AClientThatShowsNoWindowEndsTheLoginAfterTenSeconds) {
  const std::string dir = services().work_dir() + "/windowless";
  const std::string pid_file = dir + "/pid";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // Its command name is "skype", the name of the script.
  const std::string program = host::write_file(
      services(), "windowless/skype",
      "#!/bin/sh\necho $$ > '" + pid_file + "'\nwhile :; do sleep 0.2; done\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  search_path_first(dir);

  const gint64 started = g_get_monotonic_time();
  PurpleAccount *account = connect_with_autostart(true);
  const bool failed = host().run_until([&] { return !connection_error(host(), kNotRunning).empty(); }, 20000);
  const gint64 waited_ms = (g_get_monotonic_time() - started) / 1000;
  std::ifstream pid_in(pid_file);
  int pid = 0;
  pid_in >> pid;
  if (pid > 0) kill(pid, SIGKILL);
  ASSERT_TRUE(failed) << host().dump_events();
  EXPECT_GE(waited_ms, 9500);
  EXPECT_FALSE(purple_account_is_connected(account));
}

}  // namespace
