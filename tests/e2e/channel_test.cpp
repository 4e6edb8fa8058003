// The channel under bad input: malformed, unexpected, huge and many
// messages, a client that never answers or vanishes, a display that goes away.
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/wire_framing.h"
#include "e2e_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using e2e::contains;

class Channel : public e2e::LoggedInTest {
 protected:
  std::string ask(const char *command) {
    GCharPtr reply(skype_send_message("%s", command));
    return text_or_empty(reply);
  }
};

TEST_F(Channel, RepliesNobodyWaitsForAreDropped) {
  sim().inject("#abc no number");
  EXPECT_TRUE(e2e::logged(host(), "Dropping reply without a request number\n"));
  sim().inject("#");
  sim().inject("#4000000000 not waited for");
  EXPECT_TRUE(e2e::logged(host(), "Dropping reply to request 4000000000, which nobody waits for\n"));
  EXPECT_EQ(ask("PING"), "PONG");
}

TEST_F(Channel, LateRepliesDoNotAnswerLaterCommands) {
  skype_messaging_set_reply_timeout(300ms);
  sim().no_reply_for("GET USER alice FULLNAME");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("GET USER alice FULLNAME"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  sim().clear_rules();
  // The reply that never came now arrives late, under a number nobody waits for.
  const std::string late_number = "#" + std::to_string(0);  // any stale number
  sim().inject(late_number + " USER alice FULLNAME late");
  EXPECT_EQ(ask("GET USER alice FULLNAME"), "USER alice FULLNAME Alice Liddell");
}

TEST_F(Channel, ErrorRepliesAndSilenceGiveTheEmptyText) {
  sim().error_for("GET USER bob *");
  EXPECT_EQ(ask("GET USER bob FULLNAME"), "");
  skype_messaging_set_reply_timeout(300ms);
  sim().mute(true);
  EXPECT_EQ(ask("PING"), "");
  sim().mute(false);
  EXPECT_EQ(ask("PING"), "PONG");
}

TEST_F(Channel, HugeMessagesPassWholeBothWays) {
  const std::string mood(1 << 20, 'm');
  sim().inject("USER alice MOOD_TEXT " + mood);
  EXPECT_TRUE(e2e::logged(host(), "Received: USER alice MOOD_TEXT " + mood + "\n", 20000));
  const std::string command = "SET PROFILE MOOD_TEXT " + mood;
  skype_send_message_nowait("%s", command.c_str());
  EXPECT_TRUE(contains(e2e::commands_after(host(), sim(), command, 20000), command));
}

TEST_F(Channel, ABurstOfNotificationsArrivesCompleteAndInOrder) {
  constexpr int kCount = 10000;
  sim().flood(kCount, "BURST");
  ASSERT_TRUE(e2e::logged(host(), "Received: BURST " + std::to_string(kCount) + "\n", 60000));
  int expected = 1;
  for (const std::string &line : host().debug_lines("skype")) {
    if (line.rfind("Received: BURST ", 0) != 0) continue;
    ASSERT_EQ(line, "Received: BURST " + std::to_string(expected) + "\n");
    ++expected;
  }
  EXPECT_EQ(expected, kCount + 1);
  EXPECT_TRUE(purple_account_is_connected(acct_));
}

// Sends chunks straight to the plugin's window, as a misbehaving client would.
class RawSender {
 public:
  explicit RawSender(const std::string &display) : display_(XOpenDisplay(display.c_str())) {}
  ~RawSender() { XCloseDisplay(display_); }

  // The plugin's window: the root's child that is not the simulator's.
  Window plugin_window() {
    Atom instance = XInternAtom(display_, skype_wire::kInstanceAtomName, True);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    Window sim_window = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), instance, 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      sim_window = *reinterpret_cast<Window *>(data);
      XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n);
    Window found = 0;
    for (unsigned int i = 0; i < n; ++i)
      if (children[i] != sim_window) found = children[i];
    XFree(children);
    return found;
  }

  void send(Window to, const char *type_name, const std::string &bytes) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = to;
    event.xclient.message_type = XInternAtom(display_, type_name, False);
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, bytes.data(), std::min<std::size_t>(bytes.size(), 20));
    XSendEvent(display_, to, False, 0, &event);
    XFlush(display_);
  }

 private:
  Display *display_;
};

TEST_F(Channel, UnknownAndStrayChunksAreDropped) {
  RawSender raw(services().display());
  const Window plugin = raw.plugin_window();
  ASSERT_NE(plugin, 0u);
  raw.send(plugin, "SOME_OTHER_MESSAGE", "USER alice MOOD_TEXT");
  raw.send(plugin, skype_wire::kContinueAtomName, std::string("stray tail\0", 11));
  bool unknown_logged = host().run_until([&] {
    for (const std::string &line : host().debug_lines("skype_x11"))
      if (line.rfind("unknown message type: ", 0) == 0) return true;
    return false;
  });
  EXPECT_TRUE(unknown_logged);
  for (const std::string &line : host().debug_lines("skype"))
    EXPECT_EQ(line.find("stray tail"), std::string::npos) << line;
  EXPECT_EQ(ask("PING"), "PONG");
}

TEST_F(Channel, AVanishedClientFailsTheNextCommandAtOnce) {
  sim().vanish();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("PING"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(host().run_until(
      [&] { return !e2e::connection_error(host(), "\nSkype program closed").empty(); }));
}

TEST_F(Channel, TheDisplayGoingAwayEndsTheConnectionAndTheHostLivesOn) {
  services().kill_display();
  EXPECT_TRUE(host().run_until(
      [&] { return !e2e::connection_error(host(), "\nSkype program closed").empty(); }, 10000));
  EXPECT_TRUE(host().run_until([&] {
    return contains(host().debug_lines("skype_x11"), "display has disappeared\n");
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("PING"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  host().iterate(200);
}

}  // namespace
