// SPDX-License-Identifier: GPL-2.0-or-later
// A client of the simulator's control socket, for tests and benchmarks.
// It holds one connection, opened at the first request and opened again
// after a failure. Not thread-safe: use one client per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A chat message as the simulated client keeps it.
struct SimChatMessage {
  std::string id, type, from, body, status;
  std::string users;         // added, kicked or banned members, "a b"
  std::string leave_reason;  // of a LEFT message
  bool seen = false;         // the plugin marked it seen
};

// A chat as the simulated client keeps it, with its messages in order.
struct SimChat {
  std::string name, status, topic, friendly_name;
  std::vector<std::string> members;
  std::vector<SimChatMessage> messages;
};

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
  // Commands matching the glob are answered, then the client hangs as after
  // freeze(true) until freeze(false).
  void freeze_after(const std::string &glob);
  // Answers to commands matching the glob are padded with a space and 'x's
  // to `bytes` (a client's long answer).
  void pad_answers(const std::string &glob, std::size_t bytes);
  void clear_rules();
  void mute(bool muted);
  // A client that hangs: it reads no command until it thaws, then answers
  // them all, late. Notifications (inject, console) still go out meanwhile.
  void freeze(bool frozen);
  void vanish();
  // n messages "<prefix> <i>"; with a size, each padded with a space and
  // 'x's to that many bytes.
  void flood(int n, const std::string &prefix, std::size_t size = 0);
  // As another program on the display: a message naming a window that is not
  // the client's.
  void inject_foreign(const std::string &text);
  // The client's `text` and another program's `foreign` (without '|'), their
  // chunks alternating from the client's first chunk on.
  void inject_interleaved(const std::string &text, const std::string &foreign);
  void console(const std::string &line);

  // Every chat with its members, topic and messages ("CHATS").
  std::vector<SimChat> chats();
  // The own user's dialog with `user`, if there is one.
  std::optional<SimChat> dialog_with(const std::string &user);
  // The datagrams the plugin delivered to contacts, "<user>:<stream> <text>"
  // ("DATAGRAMS").
  std::vector<std::string> datagrams();
  // A contact acts through a console command ("say alice Hi", "kick 2 bob
  // carol", "type alice", "edit 7 New text" ...; the console's help lists
  // them). Returns the id of the chat message it made, "" for none.
  std::string act(const std::string &console_line);
  // Shorthands of act(): a contact writes in its dialog with the own user, or
  // in a chat given by number or name.
  std::string say(const std::string &user, const std::string &text);
  std::string say_in_chat(const std::string &chat, const std::string &user, const std::string &text);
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
