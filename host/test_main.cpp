// SPDX-License-Identifier: GPL-2.0-or-later
// The main function of the end-to-end test programs.
//
// libpurple's core can be initialised only once per process, so every
// end-to-end test needs a process of its own (ctest runs them that way, one
// test per run). Run by hand with a filter that selects one test, the program
// runs it; when several are selected (no filter, or a wider one), it runs
// each of them in a child process of its own, one after another, and sums up.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Set for the child processes: they run what they were given.
constexpr const char *kSingleProcessVariable = "SKYPE_TEST_IN_CHILD";

std::vector<std::string> arguments_of(int argc, char **argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

// Runs this program with `arguments`; its standard output into `output` when
// given, otherwise to ours. The exit status, -1 when it could not run.
int run_self(const std::vector<std::string> &arguments, std::string *output) {
  std::vector<gchar *> argv;
  gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) return -1;
  argv.push_back(self);
  for (const std::string &argument : arguments) argv.push_back(const_cast<gchar *>(argument.c_str()));
  argv.push_back(nullptr);
  gchar *out = nullptr;
  gint status = -1;
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                    nullptr, output != nullptr ? &out : nullptr, nullptr,
                                    &status, nullptr);
  g_free(self);
  if (output != nullptr && out != nullptr) *output = out;
  g_free(out);
  if (!ran) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The full names of the tests the arguments select, as --gtest_list_tests
// prints them ("Suite." lines, then indented test names).
std::vector<std::string> selected_tests(std::vector<std::string> arguments) {
  arguments.push_back("--gtest_list_tests");
  std::string listing;
  std::vector<std::string> names;
  if (run_self(arguments, &listing) != 0) return names;
  std::istringstream lines(listing);
  std::string line, suite;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string word = line.substr(0, line.find_first_of(" #", line.find_first_not_of(' ')));
    if (line[0] != ' ') suite = word;
    else names.push_back(suite + word.substr(word.find_first_not_of(' ')));
  }
  return names;
}

bool wants_listing_or_help(const std::vector<std::string> &arguments) {
  for (const std::string &argument : arguments)
    if (argument == "--gtest_list_tests" || argument == "--help" || argument == "-h" ||
        argument == "-?" || argument == "/?")
      return true;
  return false;
}

int run_each_in_a_process(const std::vector<std::string> &arguments,
                          const std::vector<std::string> &tests) {
  std::printf("%zu tests, each in a process of its own (libpurple starts once per process)\n",
              tests.size());
  std::fflush(stdout);
  std::vector<std::string> failed;
  for (const std::string &test : tests) {
    std::vector<std::string> child = arguments;
    child.push_back("--gtest_filter=" + test);  // the last filter given wins
    if (run_self(child, nullptr) != 0) failed.push_back(test);
  }
  std::printf("\n%zu of %zu tests passed\n", tests.size() - failed.size(), tests.size());
  for (const std::string &test : failed) std::printf("FAILED: %s\n", test.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> arguments = arguments_of(argc, argv);
  if (std::getenv(kSingleProcessVariable) == nullptr && !wants_listing_or_help(arguments)) {
    g_setenv(kSingleProcessVariable, "1", TRUE);
    const std::vector<std::string> tests = selected_tests(arguments);
    if (tests.size() > 1) return run_each_in_a_process(arguments, tests);
    // One test (or none): this process runs it, as ctest does.
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
