// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/control_server.h"

#include "sim/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Answers control requests over a Unix stream socket without a loop of its own. The owner polls
// the descriptors from fds() and passes a readable one to on_readable(), which accepts a client or
// reads one chunk. Each complete request is unescaped, given to the handler and answered before
// the next is taken, so responses keep the order of requests. A partial line waits in that
// client's buffer for a later chunk.
std::runtime_error socket_error(const std::string &what) {
  return std::runtime_error("control socket: " + what + ": " + std::strerror(errno));
}

// Returns false instead of throwing, so that one lost client is dropped and the others are still
// served.
bool send_all(int fd, const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string format_response(const ControlResponse &response) {
  std::string out;
  for (const std::string &line : response.data) {
    out.append(control::kDataPrefix);
    out += control::escape(line);
    out += '\n';
  }
  if (response.ok) out.append(control::kOk);
  else out.append(control::kErrPrefix).append(control::escape(response.reason));
  out += '\n';
  return out;
}

ControlServer::ControlServer(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path))
    throw std::runtime_error("control socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw socket_error("socket");
  // bind() fails when the path already exists, so a socket file left behind has to go first.
  unlink(path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0) {
    const std::runtime_error error = socket_error("bind " + path_);
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // after the error text has used errno.
    close(listen_fd_);
    throw error;
  }
}

ControlServer::~ControlServer() {
  for (const Client &client : clients_) close(client.fd);
  close(listen_fd_);
  unlink(path_.c_str());
}

std::vector<int> ControlServer::fds() const {
  std::vector<int> fds{listen_fd_};
  for (const Client &client : clients_) fds.push_back(client.fd);
  return fds;
}

void ControlServer::accept_client() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    log_line(std::string("control: accept failed: ") + std::strerror(errno));
    return;
  }
  clients_.push_back(Client{fd, {}});
}

// Later clients move down by one, so an index held by the caller is no longer valid; on_readable()
// returns right after each call.
void ControlServer::drop(std::size_t index) {
  close(clients_[index].fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ControlServer::on_readable(int fd, const Handler &handler) {
  if (fd == listen_fd_) {
    accept_client();
    return;
  }
  std::size_t index = 0;
  while (index < clients_.size() && clients_[index].fd != fd) ++index;
  // A descriptor that is no longer a client, such as one from an older poll list, is ignored.
  if (index == clients_.size()) return;

  char buffer[65536];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // Nothing was consumed, so the next poll() reports the descriptor again.
  if (n < 0 && errno == EINTR) return;
  // Zero is the client closing its end; an error is treated the same way.
  if (n <= 0) {
    drop(index);
    return;
  }
  clients_[index].lines.append(buffer, static_cast<std::size_t>(n));
  // The handler may take long (FLOOD); the client index stays valid because
  // clients change only here and in accept_client().
  while (auto line = clients_[index].lines.next_line()) {
    const ControlResponse response = handler(control::unescape(*line));
    if (!send_all(fd, format_response(response))) {
      drop(index);
      return;
    }
  }
}

}  // namespace sim
