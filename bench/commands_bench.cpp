// SPDX-License-Identifier: GPL-2.0-or-later
// Commands and round trips per user action: what the simulator receives
// for sending an instant message, for a message arriving, for the missed
// messages and for a login. These are counts, not times: the figures are
// the same on every run and every machine.
//
// How the round trips are counted: the benchmark puts a transport of its
// own in the channel's place (skype_set_transport), which holds every
// message the plugin hands over instead of sending it. The action then runs
// in steps. A step sends all that is held, in one write, and then waits
// until the simulator has answered all of it and the plugin has handled the
// answers and run what they started on the main loop: a PING goes after the
// step's commands, past the holding transport, and its answer comes after
// theirs. What the plugin sent meanwhile is held for the next step. So a
// step is one batch of commands that the plugin sent before it waited for
// an answer to one of them, and the round trips are the steps that sent a
// command. The commands are those the simulator logged during the action,
// without the steps' PINGs (checked against what the steps sent). The
// action ends when it has done what the user sees (the message is shown,
// the buddy list is in sync) and a few steps with time for the plugin's
// timers sent nothing.
//
// Each group of actions runs in a process of its own, with its own Xvfb,
// simulator and account:
//   - messages: sending an instant message in a new dialog and in the same
//     dialog again, a message in a group chat, and what contacts do: the
//     first message of a group chat new to the session and the next one,
//     adding the user to a new group chat, the first and the second
//     message of a new dialog;
//   - missed: kMissed messages in a group chat and a dialog, unread when
//     the account logs in; only the commands about messages and chats count
//     (the search for missed messages, the queries of messages and chats,
//     the seen marks), and the steps that sent one of them;
//   - login: a login with kFriends friends, until the buddy list is in sync.
//
//   commands_bench    (COMMANDS_BENCH_VERBOSE=1: each step's commands on stderr)
#include "bench/bench_support.h"
#include "channel/send_batch.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"
#include "channel/skype_requests.h"
#include "account/login.h"
#include "conversations/chats.h"
#include "sim/control_client.h"

#include <conversation.h>
#include <server.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kMissed = 10;
constexpr int kFriends = 100;
constexpr const char *kGroup = "#testuser/$g1";

// --- the holding transport ---------------------------------------------------

std::mutex &held_mutex = *new std::mutex;
std::vector<std::string> &held = *new std::vector<std::string>;
bool passing = false;  // the step's PING goes straight out
// COMMANDS_BENCH_VERBOSE=1: each step's commands on stderr.
const bool verbose = g_getenv("COMMANDS_BENCH_VERBOSE") != nullptr;

void holding_transport(std::string message) {
  std::lock_guard<std::mutex> lock(held_mutex);
  if (passing) skype_channel_send(std::move(message));
  else held.push_back(std::move(message));
}

std::vector<std::string> take_held() {
  std::lock_guard<std::mutex> lock(held_mutex);
  std::vector<std::string> taken;
  taken.swap(held);
  return taken;
}

// The command without its request number.
std::string command_of(const std::string &message) {
  if (message.empty() || message[0] != '#') return message;
  const std::size_t space = message.find(' ');
  return space == std::string::npos ? std::string() : message.substr(space + 1);
}

struct Figures {
  long commands = 0;      // counted commands the simulator received
  long round_trips = 0;   // steps that sent a counted command
  long released = 0;      // counted commands the steps sent
  bool finished = false;  // the action was done within the time
};

using Counted = std::function<bool(const std::string &command)>;
bool every_command(const std::string &) { return true; }

// Sends a PING past the holding transport and runs the main loop until it is
// answered: the simulator answers in order, and the plugin handles what
// arrives in order, so everything sent before it has been answered and
// handled then. Zero-delay work that the handlers left follows.
bool barrier(host::Host &h) {
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    passing = true;
  }
  skype_request(nullptr, "PING", [&answered](const SkypeReply &) { answered = true; });
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    passing = false;
  }
  h.run_until([&] { return answered; }, 15000);
  if (!answered) {
    skype_requests_cancel_owner(nullptr);
    return false;
  }
  bench::drain_main_loop();
  return true;
}

// Runs the action in steps (see the top of the file) until `done` holds and
// the plugin has stopped sending.
Figures measure(bench::LoggedInStack &s, sim::ControlClient &control,
                const std::function<void()> &act, const std::function<bool()> &done,
                const Counted &counted = every_command) {
  Figures f;
  control.clear_log();
  act();
  long barriers = 0;
  int idle_steps = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::vector<std::string> batch = take_held();
    long in_batch = 0;
    for (const std::string &message : batch) in_batch += counted(command_of(message)) ? 1 : 0;
    if (in_batch > 0) ++f.round_trips;
    f.released += in_batch;
    if (verbose && in_batch > 0) {
      std::fprintf(stderr, "  step %ld:\n", f.round_trips);
      for (const std::string &message : batch)
        if (counted(command_of(message))) std::fprintf(stderr, "    %s\n", command_of(message).c_str());
    }
    if (!batch.empty()) {
      SkypeSendBatch one_write;
      for (const std::string &message : batch) skype_channel_send(message);
    }
    if (!barrier(*s.host)) break;
    ++barriers;
    if (!batch.empty()) {
      idle_steps = 0;
      continue;
    }
    // Time for the plugin's timers; the action is over after a few quiet steps.
    s.host->iterate(20);
    if (done() && ++idle_steps >= 3) {
      f.finished = true;
      break;
    }
  }
  long pings = 0;
  for (const std::string &command : control.received_commands()) {
    if (command == "PING") ++pings;
    else if (counted(command)) ++f.commands;
  }
  // The plugin's own PINGs (its keep-alive) count as commands.
  if (counted("PING")) f.commands += std::max(0L, pings - barriers);
  return f;
}

void print_row(const char *action, const Figures &f) {
  std::printf("%-46s %8ld %11ld%s\n", action, f.commands, f.round_trips,
              !f.finished                  ? "  (not done in time)"
              : f.commands != f.released ? "  (the simulator's log differs from what was sent)"
                                         : "");
  std::fflush(stdout);
}

std::unique_ptr<bench::LoggedInStack> stack_for(const std::string &profile) {
  auto stack = bench::start_stack(profile, false);
  skype_set_transport(holding_transport);
  return stack;
}

bool synced(bench::LoggedInStack &s) {
  PurpleConnection *gc = purple_account_get_connection(s.account);
  return gc != nullptr && purple_connection_get_state(gc) == PURPLE_CONNECTED &&
         !skype_buddy_sync_pending(gc);
}

// Logs in, uncounted.
void log_in(bench::LoggedInStack &s, sim::ControlClient &control) {
  measure(s, control, [&] { s.host->connect(s.account); }, [&] { return synced(s); });
}

bool shown(host::Host &h, const std::string &part, const std::string &end) {
  for (const std::string &m : h.texts("message"))
    if (m.find(part) != std::string::npos && m.size() >= end.size() &&
        m.compare(m.size() - end.size(), end.size(), end) == 0)
      return true;
  return false;
}

// --- the groups ----------------------------------------------------------------

void messages_group() {
  auto stack = stack_for(
      "[profile]\nhandle=testuser\n"
      "[user:alice]\nONLINESTATUS=ONLINE\n[user:bob]\nONLINESTATUS=ONLINE\n"
      "[user:carol]\nONLINESTATUS=ONLINE\n"
      "[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Plans\n"
      "[chat:#alice/$g3]\nMEMBERS=alice bob\n");
  bench::LoggedInStack &s = *stack;
  host::Host &h = *s.host;
  sim::ControlClient control(s.services.control_socket());
  log_in(s, control);
  const auto quiet = [] { return true; };

  PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, s.account, "bob");
  measure(s, control, [] {}, quiet);
  print_row("send an IM in a new dialog",
            measure(s, control, [&] { purple_conv_im_send(PURPLE_CONV_IM(im), "hello bob"); }, quiet));
  print_row("send an IM in a known dialog",
            measure(s, control, [&] { purple_conv_im_send(PURPLE_CONV_IM(im), "again"); }, quiet));

  print_row("first incoming message of a new group chat",
            measure(s, control, [&] { control.say_in_chat(kGroup, "alice", "hello all"); },
                    [&] { return shown(h, "|alice|recv|", "|hello all"); }));
  print_row("incoming message in a known group chat",
            measure(s, control, [&] { control.say_in_chat(kGroup, "bob", "and hello"); },
                    [&] { return shown(h, "|bob|recv|", "|and hello"); }));
  PurpleConversation *group = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, kGroup, s.account);
  if (group != nullptr) {
    PurpleConnection *gc = purple_account_get_connection(s.account);
    const int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(group));
    print_row("send a message in a known group chat",
              measure(s, control, [&] { serv_chat_send(gc, id, "my words", PURPLE_MESSAGE_SEND); },
                      [&] { return shown(h, "|testuser|send|", "|my words"); }));
  }

  print_row("added to a new group chat by a contact",
            measure(s, control, [&] { control.act("addmember #alice/$g3 alice testuser"); }, [&] {
              return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, "#alice/$g3",
                                                           s.account) != nullptr;
            }));
  print_row("first incoming IM of a new dialog",
            measure(s, control, [&] { control.say("carol", "hi there"); },
                    [&] { return shown(h, "carol|carol|recv|", "|hi there"); }));
  print_row("second incoming IM of that dialog",
            measure(s, control, [&] { control.say("carol", "hi again"); },
                    [&] { return shown(h, "carol|carol|recv|", "|hi again"); }));
}

bool about_messages(const std::string &command) {
  for (const char *prefix : {"SEARCH MISSEDCHATMESSAGES", "GET CHATMESSAGE ", "GET CHAT ",
                             "SET CHATMESSAGE ", "GET MESSAGE ", "SET MESSAGE "})
    if (command.rfind(prefix, 0) == 0) return true;
  return false;
}

void missed_group() {
  std::string profile =
      "[profile]\nhandle=testuser\n[user:alice]\n[user:carol]\n"
      "[chat:#testuser/$g2]\nMEMBERS=testuser alice carol\nTOPIC=Away\n"
      "[chat:#carol/$testuser;d3]\nMEMBERS=carol testuser\nSTATUS=DIALOG\n";
  for (int i = 1; i <= kMissed; ++i) {
    const bool in_group = i % 2 == 1;
    profile += "[message:" + std::to_string(i) + "]\nCHATNAME=" +
               (in_group ? "#testuser/$g2" : "#carol/$testuser;d3") + "\nFROM_HANDLE=" +
               (in_group ? "alice" : "carol") + "\nBODY=missed " + std::to_string(i) +
               "\nTIMESTAMP=" + std::to_string(1400000000 + i) + "\nSTATUS=RECEIVED\n";
  }
  auto stack = stack_for(profile);
  bench::LoggedInStack &s = *stack;
  host::Host &h = *s.host;
  sim::ControlClient control(s.services.control_socket());
  const auto all_shown = [&] {
    for (int i = 1; i <= kMissed; ++i)
      if (!shown(h, "|recv|", "|missed " + std::to_string(i))) return false;
    return synced(s);
  };
  char action[64];
  std::snprintf(action, sizeof action, "%d missed messages at login", kMissed);
  print_row(action, measure(s, control, [&] { h.connect(s.account); }, all_shown, about_messages));
}

void login_group() {
  auto stack = stack_for("[profile]\nhandle=testuser\nFULLNAME=Bench User\n[generate]\nfriends=" +
                         std::to_string(kFriends) + "\ngroups=" + std::to_string(kFriends / 50) + "\n");
  bench::LoggedInStack &s = *stack;
  sim::ControlClient control(s.services.control_socket());
  char action[64];
  std::snprintf(action, sizeof action, "a login with %d friends", kFriends);
  print_row(action, measure(s, control, [&] { s.host->connect(s.account); }, [&] { return synced(s); }));
}

}  // namespace

int main() {
  std::printf("%-46s %8s %11s\n", "action", "commands", "round_trips");
  std::fflush(stdout);
  int status = 0;
  for (void (*group)() : {messages_group, missed_group, login_group}) {
    const pid_t child = fork();
    if (child == 0) {
      group();
      std::fflush(stdout);
      // libpurple's core is not torn down: the process ends here.
      std::_Exit(0);
    }
    int child_status = 0;
    if (child < 0 || waitpid(child, &child_status, 0) != child || child_status != 0) status = 1;
  }
  return status;
}
