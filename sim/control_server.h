// SPDX-License-Identifier: GPL-2.0-or-later
// The server side of the control socket: a listening Unix stream socket and
// its clients, each sending request lines and reading the responses of
// control_protocol.h. Driven by the owner's poll() loop.
#pragma once

#include "sim/control_protocol.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ControlResponse {
  bool ok = true;
  std::string reason;  // when !ok
  std::vector<std::string> data;
};

class ControlServer {
 public:
  using Handler = std::function<ControlResponse(std::string_view request)>;

  // Binds and listens at `path` (a stale socket file there is replaced);
  // throws std::runtime_error on failure.
  explicit ControlServer(std::string path);
  ~ControlServer();
  ControlServer(const ControlServer &) = delete;
  ControlServer &operator=(const ControlServer &) = delete;

  // The descriptors to poll for reading: the listener and every client.
  std::vector<int> fds() const;
  // Accepts, or reads and answers the complete requests of, a readable fd.
  void on_readable(int fd, const Handler &handler);

 private:
  struct Client {
    int fd;
    control::LineBuffer lines;
  };
  void accept_client();
  void drop(std::size_t index);

  std::string path_;
  int listen_fd_ = -1;
  std::vector<Client> clients_;
};

// A response as it goes on the wire: data lines, then "OK" or "ERR <reason>".
std::string format_response(const ControlResponse &response);

}  // namespace sim
