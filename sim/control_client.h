// A client of the simulator's control socket, for tests and benchmarks.
// It holds one connection, opened at the first request and opened again
// after a failure. Not thread-safe: use one client per thread.
#pragma once

#include <string>
#include <vector>

namespace sim {

class ControlClient {
 public:
  explicit ControlClient(std::string socket_path);
  ~ControlClient();
  ControlClient(const ControlClient &) = delete;
  ControlClient &operator=(const ControlClient &) = delete;

  // Sends one request line and returns its data lines. Throws
  // std::runtime_error when the simulator answers ERR or on an I/O failure.
  std::vector<std::string> request(const std::string &line);

  // Sends `text` as an unnumbered message to the client window.
  void inject(const std::string &text);
  // Every API command received since the start or the last clear_log().
  std::vector<std::string> received_commands();
  void clear_log();
  // Commands matching the glob (without "#<n> ") get "ERROR 9901 simulated error".
  void error_for(const std::string &glob);
  // Commands matching the glob get no answer.
  void no_reply_for(const std::string &glob);
  void clear_rules();
  void mute(bool muted);
  void vanish();
  void flood(int n, const std::string &prefix);
  void console(const std::string &line);
  void quit();

 private:
  void connect_socket();
  void disconnect();
  void send_all(const std::string &data);
  std::string read_line();

  std::string socket_path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace sim
