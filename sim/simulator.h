// SPDX-License-Identifier: GPL-2.0-or-later
// The running simulator: the X11 endpoint, the API session over the state,
// the control socket and the optional console, all served by one poll()
// loop that blocks until something arrives.
#pragma once

#include "sim/console.h"
#include "sim/control_server.h"
#include "sim/session.h"
#include "sim/state.h"
#include "sim/x11_endpoint.h"

#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

struct Options {
  std::string profile_path;
  std::string control_dir;
  bool console = false;
};

class Simulator {
 public:
  // Loads the profile, opens the display and the control socket; throws
  // std::runtime_error on failure.
  explicit Simulator(const Options &options);
  ~Simulator();

  // Publishes the window, writes the ready file and serves until SIGTERM,
  // SIGINT, a control QUIT or a console quit.
  void run();

  ControlResponse control_request(std::string_view request);

 private:
  void serve_x();
  void answer(const X11Endpoint::Incoming &message);
  void send_to_peer(const std::string &text);
  // What the client composes, in the form this client sends it (the
  // profile's CLEARED_VALUES); INJECT and FLOOD send their texts as given.
  std::vector<std::string> in_clients_form(std::vector<std::string> messages);
  // Sends the notifications; false (and nothing sent) when no peer spoke yet.
  bool notify(const std::vector<std::string> &messages);
  ControlResponse console_request(std::string_view line);
  void read_console();
  void print_prompt() const;
  void write_ready_file() const;

  Options options_;
  State state_;
  ApiSession session_;
  X11Endpoint x_;
  ControlServer control_;
  control::LineBuffer console_input_;
  bool console_open_ = false;
  Window peer_ = 0;
  bool stop_ = false;
  // While frozen, nothing is read from the X display: commands wait in the X
  // server as they would for a client that hangs, and are answered, late,
  // once it thaws. What the console or INJECT sends still goes out.
  bool frozen_ = false;
  // Messages read in the same turn as the one after which a rule froze the
  // client: answered, in order, once it thaws.
  std::deque<X11Endpoint::Incoming> held_;
  int signal_fd_ = -1;
};

}  // namespace sim
