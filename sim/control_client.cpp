// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/control_client.h"

#include "sim/control_protocol.h"
#include "sim/text_util.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Long enough for a FLOOD of many thousand messages to finish.
constexpr int kReplyTimeoutSeconds = 60;

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
std::runtime_error io_error(const std::string &what) {
  return std::runtime_error("simulator control: " + what + ": " + std::strerror(errno));
}

// substr() clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

ControlClient::ControlClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

// Closes the connection without sending QUIT; only quit() does that.
ControlClient::~ControlClient() { disconnect(); }

// Leaves fd_ open and connected, or throws. request() calls it only while fd_ is negative, so an
// open descriptor is not overwritten and leaked.
void ControlClient::connect_socket() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating NUL.
  if (socket_path_.size() >= sizeof(address.sun_path))
    throw std::runtime_error("simulator control: socket path too long: " + socket_path_);
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw io_error("socket");
  timeval timeout{kReplyTimeoutSeconds, 0};
  // With this limit a silent simulator makes recv() fail after 60 seconds, which read_line() turns
  // into an exception, so a test does not hang forever.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // The error is built before disconnect(), whose close() may change errno.
    const std::runtime_error error = io_error("connect to " + socket_path_);
    disconnect();
    throw error;
  }
}

// May be called repeatedly: fd_ becomes -1, so nothing is closed twice. Clearing buffer_ keeps
// leftover bytes of the old connection from being read as the reply to the first request on a new
// one.
void ControlClient::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// send() may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that would end
// the test process.
void ControlClient::send_all(const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw io_error("send");
    sent += static_cast<std::size_t>(n);
  }
}

// Bytes received after the line feed stay in buffer_ for the next call. If one recv() brings "|
// a\nOK\n", the first call returns "| a" and the second returns "OK" without touching the socket.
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
      // An orderly close returns 0 and does not set errno, so a value is set for io_error() to
      // describe.
      errno = ECONNRESET;
      throw io_error("connection closed");
    }
    if (n < 0) throw io_error("receive");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Every other command goes through here. It reads up to the final line before returning, so the
// next request starts at its own reply; an ERR answer is therefore a complete exchange and keeps
// the connection open.
std::vector<std::string> ControlClient::request(const std::string &line) {
  std::vector<std::string> data;
  std::string reply;
  try {
    if (fd_ < 0) connect_socket();
    send_all(control::escape(line) + "\n");
    // The loop ends at the first line without the data prefix, which stays in reply as the final
    // line to judge below.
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
  // A line that is neither data, OK nor ERR means the position in the stream is unknown, so the
  // connection is given up.
  disconnect();
  throw std::runtime_error("simulator control: malformed line: " + reply);
}

// Like the other wrappers that return nothing, it waits for the final line and drops any data
// lines; a refusal still arrives as an exception.
void ControlClient::inject(const std::string &text) { request("INJECT " + text); }
std::vector<std::string> ControlClient::received_commands() { return request("LOG"); }
void ControlClient::clear_log() { request("CLEARLOG"); }
void ControlClient::error_for(const std::string &glob) { request("RULE ERROR " + glob); }
void ControlClient::no_reply_for(const std::string &glob) { request("RULE NOREPLY " + glob); }
void ControlClient::freeze_after(const std::string &glob) { request("RULE FREEZEAFTER " + glob); }
// The size goes before the glob: pad_answers("GET *", 5000) sends "RULE SIZE=5000 GET *".
void ControlClient::pad_answers(const std::string &glob, std::size_t bytes) {
  request("RULE SIZE=" + std::to_string(bytes) + " " + glob);
}
void ControlClient::clear_rules() { request("RULE CLEAR"); }
void ControlClient::mute(bool muted) { request(muted ? "MUTE" : "UNMUTE"); }
void ControlClient::freeze(bool frozen) { request(frozen ? "FREEZE" : "THAW"); }
void ControlClient::vanish() { request("VANISH"); }
// A size of 0 leaves the option out: flood(3, "hi") sends "FLOOD 3 hi", and flood(3, "hi", 100)
// sends "FLOOD 3 hi SIZE=100".
void ControlClient::flood(int n, const std::string &prefix, std::size_t size) {
  request("FLOOD " + std::to_string(n) + " " + prefix +
          (size > 0 ? " SIZE=" + std::to_string(size) : std::string()));
}
void ControlClient::inject_foreign(const std::string &text) { request("FOREIGN " + text); }
// The order on the wire is the reverse of the parameters: text "A" and foreign "B" give
// "INTERLEAVE B|A".
void ControlClient::inject_interleaved(const std::string &text, const std::string &foreign) {
  request("INTERLEAVE " + foreign + "|" + text);
}
void ControlClient::console(const std::string &line) { request("CONSOLE " + line); }
// Rebuilds the chats from flat lines of the form object, id, property, value. A change of id
// starts a new entry, so the lines of one chat or message must follow each other. Properties not
// named here are ignored.
std::vector<SimChat> ControlClient::chats() {
  std::vector<SimChat> chats;
  SimChatMessage *message = nullptr;
  for (const std::string &line : request("CHATS")) {
    const auto [object, rest] = split_word(line);
    const auto [id, prop_and_value] = split_word(rest);
    const auto [prop, value_view] = split_word(prop_and_value);
    const std::string value(value_view);
    if (object == "CHAT") {
      if (chats.empty() || chats.back().name != id) chats.push_back(SimChat{std::string(id), {}, {}, {}, {}, {}});
      SimChat &chat = chats.back();
      if (prop == "STATUS") chat.status = value;
      else if (prop == "TOPIC") chat.topic = value;
      else if (prop == "FRIENDLYNAME") chat.friendly_name = value;
      else if (prop == "MEMBERS") chat.members = split_list(value, " ");
      // The next CHATMESSAGE line must start a message in this chat, not go on filling the last
      // one of the chat before.
      message = nullptr;
    } else if (object == "CHATMESSAGE" && !chats.empty()) {
      if (!message || message->id != id) {
        chats.back().messages.push_back(SimChatMessage{});
        // Taken again after each push_back(), which may move the messages and leave an older
        // pointer dangling.
        message = &chats.back().messages.back();
        message->id = std::string(id);
      }
      if (prop == "TYPE") message->type = value;
      else if (prop == "FROM_HANDLE") message->from = value;
      else if (prop == "BODY") message->body = value;
      else if (prop == "STATUS") message->status = value;
      else if (prop == "USERS") message->users = value;
      else if (prop == "LEAVEREASON") message->leave_reason = value;
      else if (prop == "SIM_SEEN") message->seen = value == "TRUE";
    }
  }
  return chats;
}

std::optional<SimChat> ControlClient::dialog_with(const std::string &user) {
  for (SimChat &chat : chats()) {
    const bool dialog = chat.status == "DIALOG" || chat.status == "LEGACY_DIALOG";
    const bool with_user = std::find(chat.members.begin(), chat.members.end(), user) != chat.members.end();
    // The size check keeps out a dialog that has gained further members. Moving is fine because
    // the list is a temporary of this call.
    if (dialog && with_user && chat.members.size() == 2) return std::move(chat);
  }
  return std::nullopt;
}

std::vector<std::string> ControlClient::datagrams() { return request("DATAGRAMS"); }

// An output whose first line is "message 7" yields "7"; any other first line, or no output, yields
// "".
std::string ControlClient::act(const std::string &console_line) {
  const std::vector<std::string> output = request("CONSOLE " + console_line);
  constexpr std::string_view kMade = "message ";
  if (output.empty() || !starts_with(output.front(), kMade)) return "";
  return std::string(split_word(std::string_view(output.front()).substr(kMade.size())).first);
}

std::string ControlClient::say(const std::string &user, const std::string &text) {
  return act("say " + user + " " + text);
}

std::string ControlClient::say_in_chat(const std::string &chat, const std::string &user,
                                       const std::string &text) {
  return act("chat " + chat + " " + user + " " + text);
}

// The reply is read before the connection closes, so a refused QUIT throws and leaves the
// connection open.
void ControlClient::quit() {
  request("QUIT");
  disconnect();
}

}  // namespace sim
