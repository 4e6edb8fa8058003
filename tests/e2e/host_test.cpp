// SPDX-License-Identifier: GPL-2.0-or-later
// The test host and its services themselves: the event loop, the recorded
// UI events, answered requests, Xvfb and the simulator as children.
#include "host/plugin_test.h"
#include "host/temp_dir.h"

#include <X11/Xlib.h>
#include <blist.h>
#include <debug.h>
#include <eventloop.h>
#include <request.h>
#include <server.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using host::contains_in_order;
using host::Host;

// Events recorded by an earlier test may still be in the host, so tests that compare whole lists
// clear them first.
Host &the_host() { return Host::get(host::PluginSource::SharedObject); }

// The expected entries must appear in the same order, with gaps allowed. In a, b, c, b the pair
// "c", "b" matches the third and fourth entries and "b", "b" the second and fourth, while "a", "a"
// fails because there is one "a" to use.
TEST(ContainsInOrder, Cases) {
  const std::vector<std::string> actual = {"a", "b", "c", "b"};
  struct Case {
    std::vector<std::string> expected;
    bool result;
  };
  for (const Case &c : std::vector<Case>{
           {{}, true},
           {{"a", "c"}, true},
           {{"c", "b"}, true},       // the later "b"
           {{"b", "b"}, true},       // each occurrence used once
           {{"c", "a"}, false},      // wrong order
           {{"a", "a"}, false},
           {{"d"}, false},
       }) {
    EXPECT_EQ(contains_in_order(actual, c.expected), c.result) << ::testing::PrintToString(c.expected);
  }
}

TEST(HostLoop, TimeoutAddedFromAnotherThreadRunsOnTheMainThread) {
  Host &host = the_host();
  // The initialiser of main runs where the probe is created, so it records the test's own thread
  // for the callback to compare with.
  struct Probe {
    GThread *main = g_thread_self();
    std::atomic<bool> ran{false};
    std::atomic<bool> on_main{false};
  } probe;
  // The thread is joined before the loop runs, so the timeout is in place by then and its adding
  // cannot overlap with the wait below.
  std::thread([&] {
    purple_timeout_add(1, [](gpointer data) -> gboolean {
      auto *p = static_cast<Probe *>(data);
      // Stored before ran, so that once the waiting side sees ran as true, on_main holds its final
      // value.
      p->on_main = g_thread_self() == p->main;
      p->ran = true;
      // FALSE removes the timeout after one run. A repeating one would go on writing to probe
      // after the test has returned.
      return FALSE;
    }, &probe);
  }).join();
  ASSERT_TRUE(host.run_until([&] { return probe.ran.load(); }));
  EXPECT_TRUE(probe.on_main);
}

TEST(HostLoop, RunUntilReturnsAtTheDeadline) {
  Host &host = the_host();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.run_until([] { return false; }, 50));
  // Checks the lower bound alone: the loop may return late on a busy machine, but not before the
  // 50 ms have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(HostLoop, InputWatchFiresWhileAddedAndNotAfterRemoval) {
  Host &host = the_host();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Seen {
    int fd = -1;
    int condition = 0;
    int calls = 0;
  } seen;
  // The callback has to read the byte. Left in the pipe, it would keep the descriptor readable,
  // the watch would fire again and the count would run past 1.
  const guint watch = purple_input_add(fds[0], PURPLE_INPUT_READ,
                                       [](gpointer data, gint fd, PurpleInputCondition condition) {
                                         auto *s = static_cast<Seen *>(data);
                                         char byte;
                                         (void)!read(fd, &byte, 1);
                                         s->fd = fd;
                                         s->condition = condition;
                                         ++s->calls;
                                       },
                                       &seen);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(host.run_until([&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.fd, fds[0]);
  EXPECT_EQ(seen.condition, PURPLE_INPUT_READ);

  EXPECT_TRUE(purple_input_remove(watch));
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  // The "y" stays unread in the pipe, so a watch that was still active would fire during these 50
  // ms.
  host.iterate(50);
  EXPECT_EQ(seen.calls, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(HostEvents, DebugLinesKeepLevelCategoryAndNewline) {
  Host &host = the_host();
  host.clear_events();
  purple_debug_warning("skype", "Sending: '%s'\n", "PING");
  purple_debug_info("skype_x11", "other category\n");
  purple_debug_error("skype", "no newline");

  EXPECT_TRUE(contains_in_order(host.texts("debug"),
                                {"warning skype: Sending: 'PING'\n", "info skype_x11: other category\n",
                                 "error skype: no newline"}));
  // The category must match in full: "skype" does not pick up the lines of "skype_x11". These
  // lines come without level and category, and a newline is there only if the caller wrote one.
  EXPECT_EQ(host.debug_lines("skype"), (std::vector<std::string>{"Sending: 'PING'\n", "no newline"}));
  EXPECT_EQ(host.debug_lines("skype_x11"), std::vector<std::string>{"other category\n"});
}

TEST(HostEvents, BuddyListChanges) {
  Host &host = the_host();
  PurpleAccount *account = host.new_account("me");
  // Cleared after the account has been made, so the list holds what the buddy list calls below
  // cause.
  host.clear_events();

  PurpleGroup *group = purple_group_new("Skype");
  purple_blist_add_group(group, nullptr);
  PurpleBuddy *buddy = purple_buddy_new(account, "echo123", "Echo");
  purple_blist_add_buddy(buddy, nullptr, group, nullptr);
  // This also frees the buddy, so the pointer must not be used afterwards.
  purple_blist_remove_buddy(buddy);
  EXPECT_TRUE(contains_in_order(host.texts("blist"),
                                {"add_group Skype", "add_buddy echo123", "remove_buddy echo123"}));
}

// --- requests ----------------------------------------------------------------

struct Answer {
  // Counted and not just flagged, so that a request answered twice shows up.
  int calls = 0;
  int index = -1;
  std::string text;
};

// Serves all three buttons, so the index is what tells which one was chosen.
void action_cb(void *data, int index) {
  auto *answer = static_cast<Answer *>(data);
  ++answer->calls;
  answer->index = index;
}

// Offers three actions, with the indexes 0 to 2. The request keeps the address of answer, which
// therefore has to live until the request is answered or closed.
void *ask_action(Answer &answer, void *handle) {
  return purple_request_action(handle, "Title", "Primary", "Secondary", 0, nullptr, nullptr, nullptr,
                               &answer, 3, "First", G_CALLBACK(action_cb), "Second",
                               G_CALLBACK(action_cb), "Third", G_CALLBACK(action_cb));
}

TEST(HostRequests, ActionAnsweredWithTheChosenIndexThenClosed) {
  Host &host = the_host();
  // The first and the last of the three actions, the two ends of the valid range.
  for (int chosen : {0, 2}) {
    host.clear_events();
    host.answer_requests(chosen);
    Answer answer;
    // Its value is never read: the address serves as a unique mark for the owner of the request.
    int handle;
    ask_action(answer, &handle);
    EXPECT_EQ(answer.calls, 0) << "answered later from the main loop, as a user would";
    ASSERT_TRUE(host.run_until([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.index, chosen);
    EXPECT_EQ(host.texts("request"), std::vector<std::string>{"action|Title|Primary|Secondary"});
    EXPECT_EQ(host.open_requests(), 0);
    // Gives the loop further turns after the answer, in which a second call of the callback would
    // show.
    host.iterate(20);
    EXPECT_EQ(answer.calls, 1);
  }
}

TEST(HostRequests, UnansweredRequestsStayOpenUntilLibpurpleClosesThem) {
  Host &host = the_host();
  int handle;
  Answer answer;
  // The last valid index is 2, so 3 is the first one past the actions. Both requests use the same
  // handle and stay open side by side.
  for (int unanswerable : {-1, 3}) {  // no answer; an index past the actions
    host.answer_requests(unanswerable);
    ask_action(answer, &handle);
  }
  host.iterate(50);
  EXPECT_EQ(host.open_requests(), 2);
  // One call closes both, as both were opened with this handle. Closing is not an answer, so the
  // callbacks must stay uncalled.
  purple_request_close_with_handle(&handle);
  EXPECT_EQ(host.open_requests(), 0);
  host.iterate(20);
  EXPECT_EQ(answer.calls, 0);
}

TEST(HostRequests, InputAnsweredWithTheText) {
  Host &host = the_host();
  host.answer_input_requests("new topic");
  Answer answer;
  int handle;
  // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
  // needs.
  purple_request_input(&handle, "Topic", "Set the topic", nullptr, "", FALSE, FALSE, nullptr, "OK",
                       G_CALLBACK(+[](void *data, const char *text) {
                         static_cast<Answer *>(data)->text = text;
                         ++static_cast<Answer *>(data)->calls;
                       }),
                       "Cancel", nullptr, nullptr, nullptr, nullptr, &answer);
  ASSERT_TRUE(host.run_until([&] { return answer.calls > 0; }));
  EXPECT_EQ(answer.text, "new topic");
  EXPECT_EQ(host.open_requests(), 0);
}

TEST(HostRequests, FieldsOkHandsTheFieldsOver) {
  Host &host = the_host();
  // Answer 0 stands for OK here. The host leaves the fields as they are, so the callback finds the
  // preset "echo".
  host.answer_requests(0);
  PurpleRequestFields *fields = purple_request_fields_new();
  PurpleRequestFieldGroup *group = purple_request_field_group_new(nullptr);
  purple_request_fields_add_group(fields, group);
  purple_request_field_group_add_field(group, purple_request_field_string_new("name", "Name", "echo", FALSE));
  Answer answer;
  int handle;
  purple_request_fields(&handle, "Search", "Find users", nullptr, fields, "OK",
                        G_CALLBACK(+[](void *data, PurpleRequestFields *f) {
                          // Copied into a std::string during the callback, so the result does not
                          // depend on how long the fields live.
                          static_cast<Answer *>(data)->text = purple_request_fields_get_string(f, "name");
                          ++static_cast<Answer *>(data)->calls;
                        }),
                        "Cancel", nullptr, nullptr, nullptr, nullptr, &answer);
  ASSERT_TRUE(host.run_until([&] { return answer.calls > 0; }));
  EXPECT_EQ(answer.text, "echo");
  EXPECT_EQ(host.open_requests(), 0);
}

TEST(HostRequests, AuthorisationAuthorisedOrDenied) {
  Host &host = the_host();
  PurpleAccount *account = host.new_account("me");
  // Answer 0 authorises and 1 denies.
  for (int choice : {0, 1}) {
    host.clear_events();
    host.answer_requests(choice);
    struct Outcome {
      int authorised = 0;
      int denied = 0;
    } outcome;
    purple_account_request_authorization(
        account, "bob", nullptr, "Bob", "let me in", FALSE,
        [](void *data) { ++static_cast<Outcome *>(data)->authorised; },
        [](void *data) { ++static_cast<Outcome *>(data)->denied; }, &outcome);
    // Waits for either callback, so a wrong choice shows in the counts below and not as a timeout.
    ASSERT_TRUE(host.run_until([&] { return outcome.authorised + outcome.denied > 0; }));
    EXPECT_EQ(outcome.authorised, choice == 0 ? 1 : 0);
    EXPECT_EQ(outcome.denied, choice == 1 ? 1 : 0);
    EXPECT_EQ(host.texts("request"), std::vector<std::string>{"authorize|bob|Bob|let me in"});
    EXPECT_EQ(host.open_requests(), 0);
  }
}

// --- services ----------------------------------------------------------------

bool can_open(const std::string &display) {
  // XOpenDisplay gives null when no server answers, and such a result must not be passed to
  // XCloseDisplay.
  Display *connection = XOpenDisplay(display.c_str());
  if (connection) XCloseDisplay(connection);
  return connection != nullptr;
}

// A bare connection to the X server of a display: it ends when the server
// does, even if another server takes the display number at once.
class ServerConnection {
 public:
  explicit ServerConnection(const std::string &display) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The + 1 skips the colon of the display name: ":5" leads to the socket /tmp/.X11-unix/X5.
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s", display.c_str() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd_);
      // Makes open() report the failure and keeps the destructor from closing the descriptor a
      // second time.
      fd_ = -1;
    }
  }
  ~ServerConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  // True when the server closes the connection within five seconds.
  bool ends() const {
    pollfd hangup{fd_, POLLIN, 0};
    char byte;
    // The client sends nothing, so the descriptor is expected to become readable when the server
    // goes. The read then gives 0 for an orderly end or -1 for a reset, and both count; a byte of
    // data would not.
    return poll(&hangup, 1, 5000) == 1 && read(fd_, &byte, 1) <= 0;
  }

 private:
  int fd_ = -1;
};

TEST(Services, DisplaysArePrivateAndGoAwayWhenKilled) {
  host::Services first, second;
  first.start_display();
  second.start_display();
  EXPECT_NE(first.display(), second.display());
  // The environment variable follows the display started last.
  EXPECT_EQ(std::string(getenv("DISPLAY")), second.display());
  EXPECT_TRUE(can_open(first.display()));
  // Opened while the first server still runs, since its end can be observed only on an existing
  // connection.
  ServerConnection first_server(first.display());
  ASSERT_TRUE(first_server.open());
  first.kill_display();
  EXPECT_TRUE(first_server.ends());
  EXPECT_TRUE(can_open(second.display()));
}

TEST(Services, NothingOutlivesACrashedTest) {
  // One pipe carries the display name and the work directory from the child to the test, the other
  // the signal that the child may die.
  int display_pipe[2], go_pipe[2];
  ASSERT_EQ(pipe(display_pipe), 0);
  ASSERT_EQ(pipe(go_pipe), 0);
  const pid_t test = fork();
  if (test == 0) {
    auto *services = new host::Services;  // never destroyed: the "test" crashes
    services->start_display();
    const std::string names = services->display() + "\n" + services->work_dir();
    (void)!write(display_pipe[1], names.data(), names.size());
    // Holds the child until the test has connected to the X server. Otherwise the server could be
    // gone before there was a connection to watch.
    char go;
    (void)!read(go_pipe[0], &go, 1);
    // SIGKILL runs no destructors or exit handlers, so whatever ends the X server cannot be code
    // of this process.
    kill(getpid(), SIGKILL);
  }
  // With the parent's copy of the write end closed, a child that dies before writing makes the
  // read below return 0 instead of blocking for good.
  close(display_pipe[1]);
  char names[4096] = {};
  // One byte less than the zeroed buffer, so the text stays terminated for the strchr calls.
  ASSERT_GT(read(display_pipe[0], names, sizeof names - 1), 0);
  // The child sent the display, a newline and the directory: the part before the newline is the
  // display, the part after it the directory.
  const std::string display(names, std::strchr(names, '\n'));
  const std::string work_dir = std::strchr(names, '\n') + 1;
  ServerConnection server(display);
  ASSERT_TRUE(server.open());
  ASSERT_EQ(write(go_pipe[1], "x", 1), 1);
  waitpid(test, nullptr, 0);
  EXPECT_TRUE(server.ends()) << "the X server of " << display << " outlived its test";
  for (int fd : {display_pipe[0], go_pipe[0], go_pipe[1]}) close(fd);
  // The killed child had no chance to remove its directory, so the test does it.
  host::remove_tree(work_dir);
}

class SimulatorService : public ::testing::Test {
 protected:
  // The tests start the simulator themselves; the display it is to run on has to be there first.
  void SetUp() override { services_.start_display(); }
  std::string basic_profile() { return host::source_dir() + "/sim/profiles/basic.ini"; }
  host::Services services_;
};

TEST_F(SimulatorService, StartsAnswersItsControlSocketAndRestarts) {
  services_.start_simulator(basic_profile());
  EXPECT_TRUE(services_.simulator_running());
  // Kept as a reference across the restart, to check that a client obtained once goes on working
  // with the next simulator.
  sim::ControlClient &control = services_.sim();
  EXPECT_NO_THROW(control.clear_log());
  // Started again without a stop in between, so the call has to replace a simulator that is still
  // running.
  services_.start_simulator(basic_profile());
  EXPECT_NO_THROW(control.clear_log()) << "the same client reaches the new simulator";
  services_.stop_simulator();
  EXPECT_FALSE(services_.simulator_running());
}

TEST_F(SimulatorService, FailedStartReportsTheLog) {
  try {
    services_.start_simulator(services_.work_dir() + "/no-such-profile.ini");
    FAIL() << "the simulator started without a profile";
  } catch (const std::runtime_error &error) {
    // The message must name the missing profile, so that a failed start can be understood from the
    // exception alone.
    EXPECT_NE(std::string(error.what()).find("no-such-profile.ini"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(services_.simulator_running());
}

// --- the fixture with the plugin -------------------------------------------------

class HostWithPlugin : public host::PluginTest {};

TEST_F(HostWithPlugin, PidginStyleLoginAndLogoutAreRecorded) {
  PurpleAccount *account = login("testuser");
  ASSERT_TRUE(purple_account_is_connected(account));
  EXPECT_EQ(host().texts("connected"), std::vector<std::string>{"testuser"});
  EXPECT_FALSE(host().texts("progress").empty());
  // The plugin's debug lines reach the host through the main loop.
  EXPECT_TRUE(host().run_until([&] { return !host().debug_lines("skype").empty(); }));

  serv_got_im(purple_account_get_connection(account), "echo123", "hi &amp; bye", PURPLE_MESSAGE_RECV,
              time(nullptr));
  // The entity stays as it was sent: libpurple messages are markup, and the host records them
  // without unescaping.
  EXPECT_EQ(host().texts("write"), std::vector<std::string>{"echo123|echo123|hi &amp; bye"});
  EXPECT_TRUE(contains_in_order(host().texts("conversation"), {"create|im|echo123"}));

  host().disconnect(account);
  ASSERT_TRUE(host().run_until([&] { return !host().texts("disconnected").empty(); }));
  EXPECT_EQ(host().texts("disconnected"), std::vector<std::string>{"testuser"});
}

TEST_F(HostWithPlugin, BitlbeeStyleAccountConnectsOutsideTheAccountList) {
  PurpleAccount *account = login("testuser", false);
  EXPECT_TRUE(purple_account_is_connected(account));
  // The account works without being in libpurple's own list, so code that looks accounts up there
  // would not find it.
  EXPECT_EQ(g_list_find(purple_accounts_get_all(), account), nullptr);
}

// The parameter pairs an error reason with the flag expected in the record: 1 when libpurple
// regards the error as fatal, 0 when a reconnect makes sense.
class ConnectionErrors : public host::PluginTest,
                         public ::testing::WithParamInterface<std::pair<PurpleConnectionError, int>> {};

TEST_P(ConnectionErrors, RecordedWithWhetherLibpurpleGivesUp) {
  PurpleAccount *account = login();
  ASSERT_TRUE(purple_account_is_connected(account));
  const auto [reason, fatal] = GetParam();
  purple_connection_error_reason(purple_account_get_connection(account), reason, "\nLost it");
  // The record is the reason's number, the text and the flag. A network error is 0 in libpurple's
  // enum, so it gives "0|", the text with its leading newline, and "|0".
  EXPECT_EQ(host().texts("conn_error"),
            std::vector<std::string>{std::to_string(reason) + "|\nLost it|" + std::to_string(fatal)});
  // libpurple drops the connection from a timeout and not within the error call, so the loop has
  // to run before the account counts as disconnected.
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
}

INSTANTIATE_TEST_SUITE_P(Reasons, ConnectionErrors,
                         ::testing::Values(std::make_pair(PURPLE_CONNECTION_ERROR_NETWORK_ERROR, 0),
                                           std::make_pair(PURPLE_CONNECTION_ERROR_INVALID_SETTINGS, 1)));

// With no delay the reconnect is due before libpurple has destroyed the
// failed connection, as on a loop that runs late: it must still come.
TEST_F(HostWithPlugin, AReconnectAfterAnErrorWaitsUntilTheConnectionIsGone) {
  PurpleAccount *account = login();
  ASSERT_TRUE(purple_account_is_connected(account));
  host().clear_events();
  host().reconnect_after_errors(0);
  purple_connection_error_reason(purple_account_get_connection(account),
                                 PURPLE_CONNECTION_ERROR_NETWORK_ERROR, "\nLost it");
  // Waiting for the end of the old connection first keeps the next wait from being satisfied by
  // that same connection.
  ASSERT_TRUE(host().run_until([&] { return !host().texts("disconnected").empty(); }));
  EXPECT_TRUE(host().run_until([&] { return purple_account_is_connected(account); }))
      << host().dump_events();
  // Exactly one reconnect: an attempt that came too early must be put off, not recorded as a
  // second one.
  EXPECT_EQ(host().texts("reconnect"), std::vector<std::string>{"testuser"});
}

// Uses the plugin built into the test binary. Its test looks at the registration and does not log
// in, so no simulator is started.
class LinkedPlugin : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  bool start_simulator_at_setup() const override { return false; }
};

TEST_F(LinkedPlugin, RegisteredFromTheTestBinary) {
  EXPECT_EQ(host().plugin(), purple_find_prpl("prpl-morvenhale-skype"));
  // libpurple keeps the file a plugin was loaded from in path, so null shows that this one did not
  // come from a shared object.
  EXPECT_EQ(host().plugin()->path, nullptr);
  EXPECT_STREQ(host().plugin()->info->name, "Skype");
}

}  // namespace
