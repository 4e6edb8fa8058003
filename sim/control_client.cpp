#include "sim/control_client.h"

#include "sim/control_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Long enough for a FLOOD of many thousand messages to finish.
constexpr int kReplyTimeoutSeconds = 60;

std::runtime_error io_error(const std::string &what) {
  return std::runtime_error("simulator control: " + what + ": " + std::strerror(errno));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

ControlClient::ControlClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

ControlClient::~ControlClient() { disconnect(); }

void ControlClient::connect_socket() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof(address.sun_path))
    throw std::runtime_error("simulator control: socket path too long: " + socket_path_);
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw io_error("socket");
  timeval timeout{kReplyTimeoutSeconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    const std::runtime_error error = io_error("connect to " + socket_path_);
    disconnect();
    throw error;
  }
}

void ControlClient::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void ControlClient::send_all(const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw io_error("send");
    sent += static_cast<std::size_t>(n);
  }
}

std::string ControlClient::read_line() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      errno = ECONNRESET;
      throw io_error("connection closed");
    }
    if (n < 0) throw io_error("receive");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ControlClient::request(const std::string &line) {
  std::vector<std::string> data;
  std::string reply;
  try {
    if (fd_ < 0) connect_socket();
    send_all(control::escape(line) + "\n");
    while (starts_with(reply = read_line(), control::kDataPrefix))
      data.push_back(control::unescape(reply.substr(control::kDataPrefix.size())));
  } catch (const std::runtime_error &) {
    // After an I/O failure the stream may be out of step: start afresh next time.
    disconnect();
    throw;
  }
  if (reply == control::kOk) return data;
  if (starts_with(reply, control::kErrPrefix))
    throw std::runtime_error("simulator refused \"" + line + "\": " +
                             control::unescape(reply.substr(control::kErrPrefix.size())));
  disconnect();
  throw std::runtime_error("simulator control: malformed line: " + reply);
}

void ControlClient::inject(const std::string &text) { request("INJECT " + text); }
std::vector<std::string> ControlClient::received_commands() { return request("LOG"); }
void ControlClient::clear_log() { request("CLEARLOG"); }
void ControlClient::error_for(const std::string &glob) { request("RULE ERROR " + glob); }
void ControlClient::no_reply_for(const std::string &glob) { request("RULE NOREPLY " + glob); }
void ControlClient::clear_rules() { request("RULE CLEAR"); }
void ControlClient::mute(bool muted) { request(muted ? "MUTE" : "UNMUTE"); }
void ControlClient::vanish() { request("VANISH"); }
void ControlClient::flood(int n, const std::string &prefix) {
  request("FLOOD " + std::to_string(n) + " " + prefix);
}
void ControlClient::console(const std::string &line) { request("CONSOLE " + line); }
void ControlClient::quit() {
  request("QUIT");
  disconnect();
}

}  // namespace sim
