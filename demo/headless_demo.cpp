// SPDX-License-Identifier: GPL-2.0-or-later
// The demo without a terminal: logs the account in through the plugin on the
// headless libpurple host, prints what a client would show (login steps, own
// name, the buddy list by group with presence and mood), then changes a
// contact's presence through the simulator and prints the change as the
// buddy list receives it.
//
// Usage: headless_demo CONTROL_SOCKET [USERNAME]
// DISPLAY must name the display the simulator runs on.

#include "host/test_host.h"
#include "sim/control_client.h"

#include <blist.h>
#include <prpl.h>
#include <signals.h>
#include <status.h>
#include <util.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr int kLoginTimeoutMs = 20000;
constexpr int kQuietListMs = 700;
constexpr int kListTimeoutMs = 10000;
constexpr int kChangeTimeoutMs = 10000;

// Prints the login's progress, connection and error events not yet printed.
class LoginReporter {
 public:
  explicit LoginReporter(host::Host &host) : host_(host) {}

  void print_new() {
    const std::vector<host::Event> &events = host_.events();
    for (; printed_ < events.size(); ++printed_) {
      const host::Event &event = events[printed_];
      if (event.kind == "progress") {
        std::printf("  login step %s\n", event.text.c_str());
      } else if (event.kind == "connected") {
        std::printf("  connected as %s\n", event.text.c_str());
        connected_ = true;
      } else if (event.kind == "conn_error") {
        std::printf("  connection error: %s\n", event.text.c_str());
        failed_ = true;
      }
    }
    std::fflush(stdout);
  }

  bool connected() const { return connected_; }
  bool failed() const { return failed_; }

 private:
  host::Host &host_;
  std::size_t printed_ = 0;
  bool connected_ = false;
  bool failed_ = false;
};

std::string status_name(PurpleBuddy *buddy) {
  PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  return status != nullptr ? purple_status_get_name(status) : "?";
}

// The mood or note the protocol shows under the buddy, as plain text.
std::string mood_text(PurpleBuddy *buddy) {
  PurplePlugin *prpl = purple_find_prpl(purple_account_get_protocol_id(purple_buddy_get_account(buddy)));
  PurplePluginProtocolInfo *info = prpl != nullptr ? PURPLE_PLUGIN_PROTOCOL_INFO(prpl) : nullptr;
  if (info == nullptr || info->status_text == nullptr) return "";
  char *markup = info->status_text(buddy);
  if (markup == nullptr) return "";
  char *plain = purple_unescape_html(markup);
  std::string text = plain != nullptr ? plain : "";
  g_free(plain);
  g_free(markup);
  return text;
}

void print_buddy(PurpleBuddy *buddy) {
  const char *name = purple_buddy_get_name(buddy);
  const char *alias = purple_buddy_get_alias(buddy);
  std::string line = std::string("    ") + name;
  if (alias != nullptr && std::string(alias) != name) line += " (" + std::string(alias) + ")";
  const std::string status = status_name(buddy);
  line += ": " + status;
  // Without a mood the protocol may show the status name again.
  const std::string mood = mood_text(buddy);
  if (!mood.empty() && mood != status) line += " - " + mood;
  std::printf("%s\n", line.c_str());
}

// The account's buddies, group by group in buddy list order.
std::vector<PurpleBuddy *> print_buddy_list(PurpleAccount *account) {
  std::vector<PurpleBuddy *> shown;
  for (PurpleBlistNode *group = purple_blist_get_root(); group != nullptr;
       group = purple_blist_node_get_sibling_next(group)) {
    if (!PURPLE_BLIST_NODE_IS_GROUP(group)) continue;
    bool header_printed = false;
    for (PurpleBlistNode *contact = purple_blist_node_get_first_child(group); contact != nullptr;
         contact = purple_blist_node_get_sibling_next(contact)) {
      for (PurpleBlistNode *node = purple_blist_node_get_first_child(contact); node != nullptr;
           node = purple_blist_node_get_sibling_next(node)) {
        if (!PURPLE_BLIST_NODE_IS_BUDDY(node)) continue;
        PurpleBuddy *buddy = PURPLE_BUDDY(node);
        if (purple_buddy_get_account(buddy) != account) continue;
        if (!header_printed) {
          std::printf("  %s\n", purple_group_get_name(PURPLE_GROUP(group)));
          header_printed = true;
        }
        print_buddy(buddy);
        shown.push_back(buddy);
      }
    }
  }
  std::fflush(stdout);
  return shown;
}

// Runs the loop until the buddy list has had no change for a short while:
// the plugin fills it in steps after the login.
void wait_for_quiet_buddy_list(host::Host &host) {
  std::size_t seen = host.texts("blist").size();
  int quiet_ms = 0;
  for (int waited = 0; waited < kListTimeoutMs && (seen == 0 || quiet_ms < kQuietListMs);
       waited += 100) {
    host.iterate(100);
    const std::size_t now = host.texts("blist").size();
    quiet_ms = now == seen ? quiet_ms + 100 : 0;
    seen = now;
  }
}

// The contact whose presence the demo changes: the first online one, or the
// first one at all; SkypeOut numbers have no presence to change.
PurpleBuddy *pick_contact(const std::vector<PurpleBuddy *> &buddies) {
  PurpleBuddy *first = nullptr;
  for (PurpleBuddy *buddy : buddies) {
    if (purple_buddy_get_name(buddy)[0] == '+') continue;
    if (PURPLE_BUDDY_IS_ONLINE(buddy)) return buddy;
    if (first == nullptr) first = buddy;
  }
  return first;
}

PurpleBuddy *watched_buddy = nullptr;
bool watched_changed = false;

void buddy_status_changed_cb(PurpleBuddy *buddy, PurpleStatus *old_status, PurpleStatus *status) {
  std::printf("  %s changed: %s -> %s\n", purple_buddy_get_name(buddy),
              old_status != nullptr ? purple_status_get_name(old_status) : "?",
              status != nullptr ? purple_status_get_name(status) : "?");
  std::fflush(stdout);
  if (buddy == watched_buddy) watched_changed = true;
}

int run_demo(const std::string &control_socket, const std::string &username) {
  host::Host &host = host::Host::get(host::PluginSource::SharedObject);
  if (host.plugin() == nullptr) {
    std::fprintf(stderr, "libpurple did not find the plugin prpl-morvenhale-skype\n");
    return 1;
  }

  std::printf("Logging in %s through the Skype client on %s\n", username.c_str(),
              g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "(no display)");
  PurpleAccount *account = host.new_account(username);
  LoginReporter reporter(host);
  host.connect(account);
  host.run_until([&] {
    reporter.print_new();
    return reporter.connected() || reporter.failed();
  }, kLoginTimeoutMs);
  reporter.print_new();
  if (!reporter.connected()) {
    std::fprintf(stderr, "the login did not complete\n");
    return 1;
  }

  wait_for_quiet_buddy_list(host);
  std::printf("\nOwn Skype name: %s\nFull name:      %s\n\nBuddy list:\n",
              purple_account_get_username(account),
              purple_account_get_alias(account) != nullptr ? purple_account_get_alias(account) : "");
  PurpleBuddy *contact = pick_contact(print_buddy_list(account));
  if (contact == nullptr) {
    std::fprintf(stderr, "the buddy list is empty\n");
    return 1;
  }

  // libpurple's keep-alive, as it runs every 30 seconds: "PING" to the client.
  std::printf("\nKeep-alive: PING ... ");
  PURPLE_PLUGIN_PROTOCOL_INFO(host.plugin())->keepalive(purple_account_get_connection(account));
  const bool answered = host.run_until([&] {
    for (const std::string &line : host.debug_lines("skype"))
      if (line.rfind("Received: #", 0) == 0 && line.find(" PONG") != std::string::npos) return true;
    return false;
  }, kChangeTimeoutMs);
  std::printf("%s\n", answered ? "PONG" : "no answer");

  static int signal_handle;
  purple_signal_connect(purple_blist_get_handle(), "buddy-status-changed", &signal_handle,
                        PURPLE_CALLBACK(buddy_status_changed_cb), nullptr);
  watched_buddy = contact;
  const std::string name = purple_buddy_get_name(contact);
  const char *new_presence = PURPLE_BUDDY_IS_ONLINE(contact) ? "AWAY" : "ONLINE";
  std::printf("\nThe simulator sets %s to %s:\n", name.c_str(), new_presence);
  std::fflush(stdout);
  sim::ControlClient simulator(control_socket);
  simulator.console("presence " + name + " " + new_presence);
  if (!host.run_until([] { return watched_changed; }, kChangeTimeoutMs)) {
    std::fprintf(stderr, "the buddy list did not show the change of %s\n", name.c_str());
    return 1;
  }
  host.iterate(200);
  std::printf("\nBuddy list now:\n");
  print_buddy_list(account);
  purple_signal_disconnect(purple_blist_get_handle(), "buddy-status-changed", &signal_handle,
                           PURPLE_CALLBACK(buddy_status_changed_cb));

  host.disconnect_all();
  std::printf("\nLogged out. Done.\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONTROL_SOCKET [USERNAME]\n", argv[0]);
    return 2;
  }
  try {
    return run_demo(argv[1], argc > 2 ? argv[2] : "demo.user");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "demo failed: %s\n", error.what());
    return 1;
  }
}
