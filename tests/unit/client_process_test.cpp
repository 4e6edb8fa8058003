// SPDX-License-Identifier: GPL-2.0-or-later
// Finding the user's Skype client among real processes.
#include "channel/skype_messaging_x11.h"
#include "host/display_claim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A copy of sleep(1) under another name, so its command name is that name.
class NamedProcess {
 public:
  // Copies the binary, forks, and runs the copy in the child, as another user if uid differs. pid_
  // is above 0 afterwards only if the child was seen under its new name; otherwise the destructor
  // has nothing to end.
  NamedProcess(const std::string &dir, const std::string &name, uid_t uid = getuid()) {
    const std::string path = dir + "/" + name;
    if (std::system(("cp /bin/sleep '" + path + "'").c_str()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The user must change before exec. On failure _exit leaves at once, without running the
      // exit handlers inherited from the test program.
      if (uid != getuid() && setuid(uid) != 0) _exit(127);
      // The 30 seconds also limit how long a child can outlive a test program that dies early.
      execl(path.c_str(), name.c_str(), "30", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Until exec has given the child its new name, or it failed.
    if (pid_ > 0 && !host::wait_for_command_name(pid_, name)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~NamedProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaping the child keeps a zombie of that name from lingering into the next check.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time.
  NamedProcess(const NamedProcess &) = delete;
  NamedProcess &operator=(const NamedProcess &) = delete;

  // Ends the process without collecting it: it stays a zombie (state "Z")
  // under its name until the destructor collects it. False when it did not
  // become one.
  bool end_as_zombie() {
    if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    for (int i = 0; i < 2000; ++i) {
      std::ifstream stat(stat_path);
      const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      if (text.find(") Z ") != std::string::npos) return true;
      usleep(10 * 1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    host::hold_skype_process_lock();
    char templ[] = "/tmp/skype-proc-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(std::system("chmod 755 /tmp/skype-proc-*"), 0);
    ASSERT_FALSE(skype_client_is_running()) << "a process named skype already runs here";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(ClientProcess, OnlyTheExactNameOfThisUserCounts) {
  {
    NamedProcess longer(dir_, "skypeforlinux");
    NamedProcess shorter(dir_, "skyp");
    EXPECT_FALSE(skype_client_is_running());
  }
  NamedProcess exact(dir_, "skype");
  EXPECT_TRUE(skype_client_is_running());
}

TEST_F(ClientProcess, AnotherUsersSkypeDoesNotCount) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  NamedProcess other(dir_, "skype", 65534);
  EXPECT_FALSE(skype_client_is_running());
}

// A client that has ended but whose parent has not collected it yet is no
// running client: auto-start must start a new one.
TEST_F(ClientProcess, AZombieSkypeDoesNotCount) {
  NamedProcess client(dir_, "skype");
  ASSERT_TRUE(skype_client_is_running());
  ASSERT_TRUE(client.end_as_zombie());
  EXPECT_FALSE(skype_client_is_running());
}

}  // namespace
