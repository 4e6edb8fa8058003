// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/simulator.h"

#include "sim/applications.h"
#include "sim/chats.h"
#include "sim/log.h"
#include "sim/profile.h"
#include "sim/text_util.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim {
namespace {

// Without the block, SIGTERM or SIGINT would end the process at once, leaving the ready file
// behind. The caller owns the descriptor.
int open_signal_fd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked, so they arrive only through the descriptor the loop polls.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  return fd;
}

ControlResponse refused(std::string reason) { return ControlResponse{false, std::move(reason), {}}; }

}  // namespace

// Member order matters: state_ must be loaded before session_ is built on it. signal_fd_ is opened
// last, so no later member can throw and leave it open; the destructor does not run for a failed
// constructor.
Simulator::Simulator(const Options &options)
    : options_(options),
      state_(load_profile(options.profile_path)),
      session_(state_),
      x_(nullptr),
      control_(options.control_dir + "/control.sock"),
      console_open_(options.console),
      signal_fd_(open_signal_fd()) {}

Simulator::~Simulator() {
  // A ready file left behind would tell the next watcher of the folder that
  // a simulator serves when none does.
  std::remove((options_.control_dir + "/ready").c_str());
  close(signal_fd_);
}

void Simulator::write_ready_file() const {
  const std::string path = options_.control_dir + "/ready";
  const std::string temporary = path + ".tmp";
  {
    // This scope ends before the rename, so the stream has written out its buffer and closed by
    // then.
    std::ofstream out(temporary, std::ios::trunc);
    out << x_.window() << '\n';
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  // Renamed into place, so a watcher never reads a half-written file.
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot create " + path);
}

void Simulator::print_prompt() const {
  std::fputs("skype_sim> ", stdout);
  std::fflush(stdout);
}

// The window is published before the ready file is written, as that file holds its number and
// tells watchers that the simulator serves.
void Simulator::run() {
  x_.publish();
  write_ready_file();
  log_line("serving as window " + std::to_string(x_.window()) + " for " + state_.own_handle);
  if (console_open_) {
    for (const std::string &line : console_help()) std::printf("%s\n", line.c_str());
    print_prompt();
  }

  while (!stop_) {
    if (!frozen_) serve_x();
    if (stop_) break;
    // poll() passes over a negative descriptor: a frozen client reads nothing.
    std::vector<pollfd> fds{{frozen_ ? -1 : x_.fd(), POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    // The list is rebuilt in each round because the control descriptors, freezing and the end of
    // the console can all change what is watched.
    for (const int fd : control_.fds()) fds.push_back({fd, POLLIN, 0});
    if (console_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});
    flush_log();
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // Starts after the X entry: its readiness only ends the wait, and serve_x() at the top of the
    // loop does the reading.
    for (std::size_t i = 1; i < fds.size() && !stop_; ++i) {
      // Hang-ups and errors also reach the handlers; passed over, they would make poll() return at
      // once in every round.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == signal_fd_) {
        signalfd_siginfo info;
        if (read(signal_fd_, &info, sizeof info) > 0)
          log_line("signal " + std::to_string(info.ssi_signo) + ", stopping");
        stop_ = true;
      } else if (console_open_ && fds[i].fd == STDIN_FILENO) {
        read_console();
      } else {
        control_.on_readable(fds[i].fd,
                             [this](std::string_view request) { return control_request(request); });
      }
    }
  }
  x_.withdraw();
  log_line("stopped");
}

void Simulator::serve_x() {
  // What was read before a rule froze the client comes first, in order.
  while (!frozen_ && !held_.empty()) {
    X11Endpoint::Incoming message = std::move(held_.front());
    held_.pop_front();
    answer(message);
  }
  if (frozen_) return x_.flush();
  // Writing the answers can make Xlib read further events into its queue;
  // poll() would not see those, so serve until the queue is empty.
  do {
    x_.read_messages([this](X11Endpoint::Incoming message) {
      if (frozen_) return held_.push_back(std::move(message));
      answer(message);
    });
    x_.flush();
  } while (!frozen_ && x_.has_queued_events());
}

void Simulator::answer(const X11Endpoint::Incoming &message) {
  peer_ = message.peer;
  log_line("<- " + abbreviate(message.text));
  for (const std::string &out : in_clients_form(session_.receive(message.text))) send_to_peer(out);
  if (session_.take_freeze()) {
    frozen_ = true;
    log_line("frozen after that answer: reading nothing");
  }
}

// Leaves the flush to the caller, so that a batch goes out with one.
void Simulator::send_to_peer(const std::string &text) {
  log_line("-> " + abbreviate(text));
  x_.send(peer_, text);
}

std::vector<std::string> Simulator::in_clients_form(std::vector<std::string> messages) {
  // CLEARED_VALUES=BARE: a client whose notification of an emptied property
  // ends at the property's name, without the space before the value.
  if (state_.client["CLEARED_VALUES"] != "BARE") return messages;
  for (std::string &message : messages)
    if (message.size() > 1 && message.back() == ' ' && message.front() != '#') message.pop_back();
  return messages;
}

// An empty list is a success even without a peer, so a console command with nothing to announce
// gives no warning.
bool Simulator::notify(const std::vector<std::string> &messages) {
  if (messages.empty()) return true;
  if (peer_ == 0) {
    log_line("no plugin has spoken yet; dropped " + std::to_string(messages.size()) + " message(s)");
    return false;
  }
  for (const std::string &message : messages) send_to_peer(message);
  x_.flush();
  return true;
}

ControlResponse Simulator::console_request(std::string_view line) {
  // These change how the client serves, not its state.
  if (line == "freeze" || line == "thaw") return control_request(line == "freeze" ? "FREEZE" : "THAW");
  // The client's user answers its question whether to let a program in.
  if (line == "allow" || line == "deny") {
    const std::vector<std::string> answers = session_.answer_held_names(line == "allow");
    if (!notify(answers)) return refused("no program asked");
    return ControlResponse{true, {}, {std::to_string(answers.size()) + " program(s) answered"}};
  }
  ConsoleResult result = run_console_command(state_, line);
  if (result.quit) stop_ = true;
  if (!result.ok) return refused(result.output.empty() ? "failed" : result.output.front());
  // The change stands even when no plugin is there to hear of it.
  if (!notify(in_clients_form(std::move(result.notifications))))
    result.output.push_back("(no plugin window known yet: notification not sent)");
  return ControlResponse{true, {}, std::move(result.output)};
}

void Simulator::read_console() {
  char buffer[4096];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  // Clearing console_open_ also takes standard input out of the poll list, where an ended input
  // would show as ready in every round.
  if (n <= 0) {
    // End of input: the console is gone, the simulator keeps serving.
    console_open_ = false;
    return;
  }
  console_input_.append(buffer, static_cast<std::size_t>(n));
  while (auto line = console_input_.next_line()) {
    const ControlResponse response = console_request(*line);
    for (const std::string &out : response.data) std::printf("%s\n", out.c_str());
    if (!response.ok) std::printf("error: %s\n", response.reason.c_str());
    if (stop_) return;
  }
  print_prompt();
}

ControlResponse Simulator::control_request(std::string_view request) {
  log_line("control: " + abbreviate(request));
  const auto [verb, args] = split_word(request);
  if (verb == "PING") return {};
  if (verb == "INJECT") {
    if (args.empty()) return refused("INJECT needs a text");
    if (!notify({std::string(args)})) return refused("no plugin window known yet");
    return {};
  }
  if (verb == "FOREIGN") {
    if (args.empty()) return refused("FOREIGN needs a text");
    if (peer_ == 0) return refused("no plugin window known yet");
    x_.send_foreign(peer_, args);
    x_.flush();
    return {};
  }
  if (verb == "INTERLEAVE") {
    const std::size_t bar = args.find('|');
    if (bar == std::string_view::npos) return refused("usage: INTERLEAVE <foreign text>|<text>");
    if (peer_ == 0) return refused("no plugin window known yet");
    x_.send_interleaved(peer_, args.substr(bar + 1), args.substr(0, bar));
    x_.flush();
    return {};
  }
  if (verb == "LOG") return ControlResponse{true, {}, session_.received()};
  if (verb == "CLEARLOG") {
    session_.clear_received();
    return {};
  }
  if (verb == "RULE") {
    const auto [kind, glob] = split_word(args);
    if (kind == "CLEAR") session_.clear_rules();
    else if (glob.empty()) return refused("RULE ERROR|NOREPLY|FREEZEAFTER needs a pattern");
    else if (kind == "ERROR") session_.add_rule(ApiSession::Rule::Error, std::string(glob));
    else if (kind == "NOREPLY") session_.add_rule(ApiSession::Rule::NoReply, std::string(glob));
    else if (kind == "FREEZEAFTER")
      session_.add_rule(ApiSession::Rule::FreezeAfter, std::string(glob));
    else if (kind.rfind("SIZE=", 0) == 0) {
      // "RULE SIZE=<bytes> <glob>": the answers padded to that length.
      const std::string size_word(kind.substr(5));
      char *end = nullptr;
      const long long bytes = std::strtoll(size_word.c_str(), &end, 10);
      if (size_word.empty() || *end != '\0' || bytes < 0) return refused("usage: RULE SIZE=<bytes> <glob>");
      session_.add_rule(ApiSession::Rule::Pad, std::string(glob), static_cast<std::size_t>(bytes));
    } else return refused("unknown rule: " + std::string(kind));
    return {};
  }
  if (verb == "MUTE" || verb == "UNMUTE") {
    session_.set_muted(verb == "MUTE");
    return {};
  }
  if (verb == "FREEZE" || verb == "THAW") {
    frozen_ = verb == "FREEZE";
    log_line(frozen_ ? "frozen: reading nothing" : "thawed");
    return {};
  }
  if (verb == "VANISH") {
    x_.vanish();
    return {};
  }
  if (verb == "FLOOD") {
    // "FLOOD <n> <prefix>", or "FLOOD <n> <prefix> <SIZE=bytes>": each message
    // "<prefix> <i>", with a space and 'x's to the given length.
    const auto [count_text, rest] = split_word(args);
    std::string_view prefix = rest;
    std::size_t size = 0;
    const std::size_t last_space = rest.rfind(' ');
    if (last_space != std::string_view::npos && rest.substr(last_space + 1).rfind("SIZE=", 0) == 0) {
      const std::string size_word(rest.substr(last_space + 6));
      char *end = nullptr;
      const long long parsed = std::strtoll(size_word.c_str(), &end, 10);
      if (size_word.empty() || *end != '\0' || parsed < 0) return refused("usage: FLOOD <n> <prefix> [SIZE=<bytes>]");
      size = static_cast<std::size_t>(parsed);
      prefix = rest.substr(0, last_space);
    }
    const std::string count_word(count_text);
    char *end = nullptr;
    const long count = std::strtol(count_word.c_str(), &end, 10);
    if (count_word.empty() || *end != '\0' || count < 0 || prefix.empty())
      return refused("usage: FLOOD <n> <prefix> [SIZE=<bytes>]");
    if (peer_ == 0) return refused("no plugin window known yet");
    const std::string head = std::string(prefix) + " ";
    log_line("flooding " + std::to_string(count) + " messages");
    // Sent without the per-message log line: that would dominate the time.
    for (long i = 1; i <= count; ++i) {
      std::string message = head + std::to_string(i);
      if (message.size() < size) message += ' ' + std::string(size - message.size() - 1, 'x');
      x_.send(peer_, message);
    }
    x_.flush();
    return {};
  }
  if (verb == "CONSOLE") return console_request(args);
  if (verb == "STATE") return ControlResponse{true, {}, state_.dump()};
  if (verb == "CHATS") return ControlResponse{true, {}, chat_report(state_)};
  if (verb == "DATAGRAMS") return ControlResponse{true, {}, delivered_datagrams(state_)};
  if (verb == "QUIT") {
    stop_ = true;
    return {};
  }
  return refused("unknown request: " + std::string(verb));
}

}  // namespace sim
