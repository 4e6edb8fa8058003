// SPDX-License-Identifier: GPL-2.0-or-later
// The real skype_sim program on a private Xvfb display: discovery, the
// ready file, the API over ClientMessages, the control socket, and exit.
#include "channel/wire_framing.h"
#include "host/display_claim.h"
#include "sim/control_client.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Upper limit for each wait in these tests. The waits poll and return as soon as their condition
// holds, so the full time is spent only on failure.
constexpr auto kDeadline = std::chrono::seconds(10);

// Searches PATH as a shell does, because spawn() uses execv, which needs the full path.
std::optional<std::string> find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    // find() gives npos for the last entry, and min() turns that into the end of the string. With
    // "/usr/bin:/bin" the entries end at 8 and 13; start then becomes 14, past the size of 13, and
    // the loop stops.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts a program with its output going to `log_path` (or nowhere).
// keep_fd stays open in the child (Xvfb keeps its display claim).
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null",
            int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Clears the close-on-exec flag in the child, so the descriptor survives execv and the program
    // holds it for as long as it runs.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  return pid;
}

// The exit status, or nullopt when the process is still running at the deadline.
std::optional<int> wait_exit(pid_t pid) {
  for (const auto end = Clock::now() + kDeadline; Clock::now() < end;) {
    int status = 0;
    // WNOHANG makes this a poll. A match also reaps the process, so its pid must not be signalled
    // afterwards. Death by a signal is reported as -1, which no exit status can equal.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Reads the window that a running simulator announces on the root window; 0 means there is none.
unsigned long instance_window(Display *display) {
  // True means look up without creating: if no program has made the atom, the property can't exist
  // either.
  const Atom atom = XInternAtom(display, skype_wire::kInstanceAtomName, True);
  if (atom == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0, window = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, XA_WINDOW, &type,
                         &format, &items, &after, &data) == Success &&
      format == 32 && items == 1)
    window = *reinterpret_cast<unsigned long *>(data);
  // Xlib allocated the data, and it has to be freed even when the checks above rejected it.
  if (data) XFree(data);
  return window;
}

// A global, because an Xlib error handler gets no pointer of the caller's own.
int last_x_error = 0;
// Returning lets the program go on; Xlib's default handler would end the test process.
int record_x_error(Display *, XErrorEvent *error) {
  last_x_error = error->error_code;
  return 0;
}

// Plays the plugin: an own window, messages to and from the simulator.
class Peer {
 public:
  // Leaves the display null if the connection fails; SetUp checks that before a test uses the
  // peer.
  explicit Peer(const std::string &display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    // The window is not mapped. It serves as the address that the simulator sends its answers to.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    begin_ = XInternAtom(display_, skype_wire::kBeginAtomName, False);
    continue_ = XInternAtom(display_, skype_wire::kContinueAtomName, False);
    XSync(display_, False);
  }
  ~Peer() {
    if (display_) XCloseDisplay(display_);
  }
  Display *display() const { return display_; }

  // Splits the text into chunks that fit one event. The first goes out under the begin atom and
  // the rest under the continue atom, which is how the receiver knows where a message starts.
  void send(Window to, const std::string &text) {
    XClientMessageEvent event{};
    event.type = ClientMessage;
    event.display = display_;
    // Names the sender's own window, not the target, so that the receiver can tell where to
    // answer.
    event.window = window_;
    event.format = 8;
    event.message_type = begin_;
    for (const auto &chunk : skype_wire::split_message(text)) {
      std::memcpy(event.data.b, chunk.data(), chunk.size());
      // With an event mask of 0, the server delivers the event to the client that created the
      // target window.
      XSendEvent(display_, to, False, 0, reinterpret_cast<XEvent *>(&event));
      event.message_type = continue_;
    }
    // Waits until the server has handled the events, so an error such as BadWindow has reached the
    // handler before send() returns.
    XSync(display_, False);
  }

  // The next complete message, or "<timeout>".
  std::string receive() {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      // Drains what Xlib has queued before waiting, since poll() sees just the socket and not
      // events already read from it.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != ClientMessage) continue;
        const auto kind = event.xclient.message_type == begin_
                              ? skype_wire::MessageAssembler::ChunkKind::Begin
                              : skype_wire::MessageAssembler::ChunkKind::Continue;
        // Returns at the first complete message and leaves later events queued for the next call,
        // so a burst can be read one message at a time.
        if (auto message = assembler_.feed(kind, event.xclient.data.b)) return *message;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // Waits in slices of at most 100 ms, so that the deadline is checked even if nothing
      // arrives.
      poll(&fd, 1, 100);
    }
    return "<timeout>";
  }

 private:
  Display *display_ = nullptr;
  Window window_ = 0;
  Atom begin_ = 0, continue_ = 0;
  skype_wire::MessageAssembler assembler_;
};

class SimulatorProgram : public ::testing::Test {
 protected:
  // The steps depend on each other: the server has to run before the simulator, and the simulator
  // has to be ready before the peer and the control client connect. After a skip or a failed
  // ASSERT, TearDown still runs and has to cope with what was not started.
  void SetUp() override {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (access(SKYPE_SIM_PROGRAM, X_OK) != 0) GTEST_SKIP() << "skype_sim is not built";
    char pattern[] = "/tmp/sim_x11_XXXXXX";
    dir_ = mkdtemp(pattern);

    ASSERT_TRUE(start_xvfb(*xvfb)) << "Xvfb did not start";

    const std::string profile = dir_ + "/profile.ini";
    std::ofstream(profile) << "[profile]\nhandle=testuser\nFULLNAME=Test User\n"
                              "[user:alice]\nMOOD_TEXT=Down the rabbit hole\n";
    // Has to come before spawn(), because the simulator inherits the environment and finds its
    // display there.
    setenv("DISPLAY", display_name_.c_str(), 1);
    sim_ = spawn({SKYPE_SIM_PROGRAM, "--profile", profile, "--control-dir", dir_, "--log",
                  dir_ + "/sim.log"},
                 dir_ + "/stderr.log");
    ASSERT_TRUE(wait_for_file(dir_ + "/ready")) << "no ready file";
    peer_.emplace(display_name_);
    ASSERT_NE(peer_->display(), nullptr);
    control_.emplace(dir_ + "/control.sock");
  }

  void TearDown() override {
    // The connections close before the processes are killed: Xlib ends the whole program when it
    // finds its server gone.
    control_.reset();
    peer_.reset();
    for (const pid_t pid : {sim_, xvfb_})
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    host::release_display_number(claim_);
    // Empty when SetUp skipped before it created the directory.
    if (dir_.empty()) return;
    // The logs are in the directory that is deleted next, so a failure prints them first.
    if (HasFailure()) {
      for (const char *name : {"/sim.log", "/stderr.log"}) {
        std::ifstream log(dir_ + name);
        std::cerr << "----- simulator " << name << " -----\n" << log.rdbuf();
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // Xvfb on a claimed display number; another number when a foreign server
  // took the claimed one first.
  bool start_xvfb(const std::string &program) {
    claim_ = host::claim_display_number();
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The first round uses the claim made above; later rounds trade it for another number.
      if (attempt > 0) claim_ = host::claim_another_display_number(claim_);
      display_name_ = claim_.name();
      // Passes the claim's descriptor on, so that the server itself holds the claim.
      xvfb_ = spawn({program, display_name_, "-noreset", "-nolisten", "tcp"}, "/dev/null", claim_.fd);
      if (wait_for_display()) return true;
      kill(xvfb_, SIGKILL);
      waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
    return false;
  }

  // An accepted connection is the sign that the server is up.
  bool wait_for_display() {
    for (const auto end = Clock::now() + kDeadline; Clock::now() < end;) {
      if (Display *probe = XOpenDisplay(display_name_.c_str())) {
        XCloseDisplay(probe);
        return true;
      }
      // Gives up at once if the server has exited, for example because the number was in use, and
      // doesn't wait out the deadline.
      if (waitpid(xvfb_, nullptr, WNOHANG) == xvfb_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static bool wait_for_file(const std::string &path) {
    for (const auto end = Clock::now() + kDeadline; Clock::now() < end;) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Window simulator_window() const {
    std::ifstream in(dir_ + "/ready");
    // Stays 0, which is no valid window, if the file is missing or doesn't start with a number.
    unsigned long window = 0;
    in >> window;
    return window;
  }

  // Forgets the pid once the process has been reaped; TearDown would otherwise signal a number the
  // system may have given to another process.
  std::optional<int> stopped() {
    const auto status = wait_exit(sim_);
    if (status) sim_ = -1;
    return status;
  }

  std::string dir_, display_name_;
  pid_t xvfb_ = -1, sim_ = -1;
  host::DisplayClaim claim_;
  // Optional, because both connections can be made only after SetUp has started their servers.
  std::optional<Peer> peer_;
  std::optional<sim::ControlClient> control_;
};

TEST_F(SimulatorProgram, AnswersOverX11AndServesTheControlSocket) {
  const Window window = simulator_window();
  ASSERT_NE(window, 0u);
  // Both ways of finding the simulator, the ready file and the root window property, have to name
  // the same window.
  EXPECT_EQ(instance_window(peer_->display()), window);
  EXPECT_NO_THROW(control_->request("PING"));

  peer_->send(window, "#7 PING");
  EXPECT_EQ(peer_->receive(), "#7 PONG");
  peer_->send(window, "GET USER alice MOOD_TEXT");  // several chunks each way
  EXPECT_EQ(peer_->receive(), "USER alice MOOD_TEXT Down the rabbit hole");
  // The PING sent over the control socket is missing here: the list holds what came in over X11,
  // without tags.
  EXPECT_EQ(control_->received_commands(),
            (std::vector<std::string>{"PING", "GET USER alice MOOD_TEXT"}));

  control_->inject("USER alice ONLINESTATUS AWAY");
  EXPECT_EQ(peer_->receive(), "USER alice ONLINESTATUS AWAY");
  control_->console("mood alice Tea time");
  EXPECT_EQ(peer_->receive(), "USER alice MOOD_TEXT Tea time");
  control_->flood(300, "FLOOD");
  // Checks order and completeness. ASSERT stops at the first mismatch; otherwise each lost message
  // could cost a full timeout.
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(peer_->receive(), "FLOOD " + std::to_string(i));
  EXPECT_THROW(control_->request("NO SUCH REQUEST"), std::runtime_error);

  control_->quit();
  // Waits for the exit first, so the checks below see what the simulator left behind.
  EXPECT_EQ(stopped(), 0);
  // The peer is still connected to the same server, so this shows that the announcement was
  // withdrawn.
  EXPECT_EQ(instance_window(peer_->display()), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ready"));
  // The log went to its file, none of it to the terminal.
  std::ifstream log(dir_ + "/sim.log");
  const std::string logged{std::istreambuf_iterator<char>(log), {}};
  EXPECT_NE(logged.find(" <- #7 PING\n"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/stderr.log"), 0u);
}

TEST_F(SimulatorProgram, ContactsChatAndTypeAndTheControlSocketShowsIt) {
  const Window window = simulator_window();
  // Registers the application whose streams carry the typing notices further down.
  peer_->send(window, "CREATE APPLICATION libpurple_typing");
  EXPECT_EQ(peer_->receive(), "CREATE APPLICATION libpurple_typing");
  peer_->send(window, "#1 CHAT CREATE alice");
  const std::string created = peer_->receive();
  // The chat's name isn't fixed, so it is fetched over the control socket and compared with the
  // one the X11 answer gave.
  const std::optional<sim::SimChat> dialog = control_->dialog_with("alice");
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(created, "#1 CHAT " + dialog->name + " STATUS DIALOG");

  // The line break has to survive both ways, as raw text in the X11 chunks and as an escaped line
  // on the control socket.
  peer_->send(window, "CHATMESSAGE " + dialog->name + " Hi, line one\nline two");
  EXPECT_EQ(peer_->receive(), "CHATMESSAGE 1 STATUS SENDING");
  EXPECT_EQ(peer_->receive(), "CHATMESSAGE 1 STATUS SENT");
  // Returns the new message's number: 2, because the message above took 1.
  EXPECT_EQ(control_->say("alice", "Hello back"), "2");
  EXPECT_EQ(peer_->receive(), "CHATMESSAGE 2 STATUS RECEIVED");
  // Marking the message as seen is answered with its status changing from RECEIVED to READ.
  peer_->send(window, "#2 SET CHATMESSAGE 2 SEEN");
  EXPECT_EQ(peer_->receive(), "#2 CHATMESSAGE 2 STATUS READ");

  const std::vector<sim::SimChat> chats = control_->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].members, (std::vector<std::string>{"testuser", "alice"}));
  ASSERT_EQ(chats[0].messages.size(), 2u);
  const sim::SimChatMessage &mine = chats[0].messages[0];
  EXPECT_EQ(mine.from, "testuser");
  EXPECT_EQ(mine.body, "Hi, line one\nline two");
  EXPECT_EQ(mine.status, "SENT");
  // The SEEN command named message 2, so the user's own message is still unmarked.
  EXPECT_FALSE(mine.seen);
  const sim::SimChatMessage &theirs = chats[0].messages[1];
  EXPECT_EQ(theirs.type, "SAID");
  EXPECT_EQ(theirs.status, "READ");
  EXPECT_TRUE(theirs.seen);

  // alice types first, so a stream to her is open for the reply.
  EXPECT_EQ(control_->act("type alice"), "");
  EXPECT_EQ(peer_->receive(), "APPLICATION libpurple_typing STREAMS alice:1");
  EXPECT_EQ(peer_->receive(), "APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPING");
  peer_->send(window, "ALTER APPLICATION libpurple_typing DATAGRAM alice:1 PURPLE_TYPED");
  // The answer leaves out the payload, which is why the next check reads it over the control
  // socket.
  EXPECT_EQ(peer_->receive(), "ALTER APPLICATION libpurple_typing DATAGRAM alice:1");
  EXPECT_EQ(control_->datagrams(), std::vector<std::string>{"alice:1 PURPLE_TYPED"});
  // A refused action arrives as an exception, and this one is refused in a dialog.
  EXPECT_THROW(control_->act("kick 1 alice testuser"), std::runtime_error);
}

TEST_F(SimulatorProgram, VanishedWindowGivesBadWindowAndTermStops) {
  const Window window = simulator_window();
  // Takes the window away while the process and its control socket go on, like a client whose
  // window has been closed.
  control_->vanish();
  // Installed before the send, because the default handler would end the test process on the
  // expected error.
  XSetErrorHandler(record_x_error);
  last_x_error = 0;
  peer_->send(window, "#1 PING");
  // Can be checked right away because send() ends with XSync.
  EXPECT_EQ(last_x_error, BadWindow);
  EXPECT_NO_THROW(control_->request("PING"));  // the process lives on

  // A termination signal has to end the simulator like the quit request does: exit status 0 and no
  // ready file left behind.
  kill(sim_, SIGTERM);
  EXPECT_EQ(stopped(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ready"));
}

}  // namespace
