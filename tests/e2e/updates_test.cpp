// SPDX-License-Identifier: GPL-2.0-or-later
// Both update checks against a local HTTP stand-in for the version-check
// service and the plugin update server.
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "e2e_support.h"
#include "plugin/libskype.h"
#include "account/updates.h"

#include <prefs.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

using Texts = std::vector<std::string>;

// One-request-per-connection HTTP server on 127.0.0.1: records each request
// head and answers with the body set, then waits for the client to close.
class HttpStandIn {
 public:
  HttpStandIn() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStandIn() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string &body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
  }
  Texts requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Requests whose client has closed the connection: libpurple does once the
  // download's callback has returned.
  std::size_t finished() const { return finished_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                  "\r\nConnection: close\r\n\r\n" + body_;
      }
      if (write(client, reply.data(), reply.size()) < 0) {}
      shutdown(client, SHUT_WR);
      timeval limit{10, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (read(client, buffer, sizeof buffer) > 0) {}
      close(client);
      ++finished_;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> finished_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::string body_;
  Texts requests_;
};

class UpdatesTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\nSKYPEVERSION=2.1.0.81\n[user:alice]\n");
  }
  int friends() const override { return 1; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    purple_prefs_set_string(SKYPE_PREF_VERSION_HOST, ("http://" + server_.host()).c_str());
    skype_set_plugin_update_server(("http://" + server_.host()).c_str());
    // A bare host: the download page is named with https.
    purple_prefs_set_string(SKYPE_PREF_DOWNLOAD_HOST, "download.test");
    host().clear_events();
  }

  // A port nobody listens on: the download fails.
  static constexpr const char *kRefused = "http://127.0.0.1:1";

  // The one message a check shows, once it has come.
  std::string shown() {
    host().run_until([&] { return !host().texts("notify").empty(); });
    const Texts &notes = host().texts("notify");
    return notes.size() == 1 ? notes[0] : "(" + std::to_string(notes.size()) + " messages)";
  }

  HttpStandIn server_;
};

constexpr const char *kNoSkypeUpdate =
    "info|No updates found|No updates found|You have the latest version of Skype";

constexpr const char *kNotAVersion =
    "warning|Warning|Could not check for updates|The answer was not a version number.";

TEST_F(UpdatesTest, SkypeVersionAgainstTheService) {
  struct Case {
    const char *server;
    bool newer;
    const char *shown;  // the version the dialog shows
  };
  const Case cases[] = {
      {"2.1.0.81", false, ""},          {"2.1.0.82", true, "2.1.0.82"},
      {"2.2.0.0", true, "2.2.0.0"},     {"3.0.0.0", true, "3.0.0.0"},
      {"2.0.0.99", false, ""},          {"2.1", false, ""},
      {"2.1.0.81\n", false, ""},       {" 2.1.0.82\r\n", true, "2.1.0.82"},
      {"3", true, "3"},
  };
  for (const Case &c : cases) {
    host().clear_events();
    server_.answer(c.server);
    skype_program_update_check(nullptr);
    const std::string expected =
        c.newer ? std::string("info|New Version Available|There is a newer version of Skype "
                              "available for download|Your version: 2.1.0.81\nLatest version: ") +
                      c.shown + "\n\nhttps://download.test/go/download"
                : kNoSkypeUpdate;
    EXPECT_EQ(shown(), expected) << c.server;
  }
  const Texts requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // A full address in the request line, as asked for.
  EXPECT_EQ(requests[0].rfind("GET http://" + server_.host() +
                                  "/ui/2/2.1.0.81/en/getnewestversion HTTP/1.1\r\n",
                              0),
            0u)
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Skype\r\n"), std::string::npos) << requests[0];
}

// Whoever answers in the service's place can write anything: only a
// version reaches the dialog.
TEST_F(UpdatesTest, AnAnswerThatIsNoVersionCannotBeChecked) {
  const std::string answers[] = {
      "",
      "<html>oops</html>",
      "9.9.9.9 from http://download.evil/skype",
      "9.9.9.9\nGet it at http://download.evil/skype",
      std::string("9.9.9.9\0http://download.evil", 29),
      "9.9.9.9.9",
      "9..9",
      ".9.9",
      "9.9.",
      "-9.0.0.0",
      "+9.0.0.0",
      "9,9",
      "1234567890.0.0.0",
      std::string(5000, '9'),
      "\xc3\xa9.1",
  };
  for (const std::string &answer : answers) {
    host().clear_events();
    server_.answer(answer);
    skype_program_update_check(nullptr);
    EXPECT_EQ(shown(), kNotAVersion) << answer.substr(0, 40);
  }
  EXPECT_EQ(server_.requests().size(), std::size(answers));
}

// A bare host is asked over https; a setting may name its own scheme, as
// the tests' stand-in does.
TEST_F(UpdatesTest, ServicesAreAskedOverHttpsUnlessTheSettingSaysOtherwise) {
  purple_prefs_set_string(SKYPE_PREF_VERSION_HOST, "ui.example.test");
  skype_set_plugin_update_server("updates.example.test:8443");
  EXPECT_EQ(skype_version_check_url("2.1.0.81"),
            "https://ui.example.test/ui/2/2.1.0.81/en/getnewestversion");
  EXPECT_EQ(skype_plugin_check_url("/usr/lib/purple-2/libskype.so"),
            "https://updates.example.test:8443/images/pidgin/?version=libskype.so");
  purple_prefs_set_string(SKYPE_PREF_VERSION_HOST, "http://127.0.0.1:8080");
  EXPECT_EQ(skype_version_check_url("2.1.0.81"),
            "http://127.0.0.1:8080/ui/2/2.1.0.81/en/getnewestversion");
}

TEST_F(UpdatesTest, FailuresOfTheSkypeCheck) {
  purple_prefs_set_string(SKYPE_PREF_VERSION_HOST, kRefused);
  skype_program_update_check(nullptr);
  EXPECT_EQ(shown().rfind("warning|Warning|Could not check for updates|", 0), 0u) << shown();

  // No version from Skype: nothing to ask the service.
  host().clear_events();
  sim().error_for("GET SKYPEVERSION");
  skype_program_update_check(nullptr);
  EXPECT_EQ(shown(), "warning|Warning|Could not check for updates|Skype did not tell its version.");
  EXPECT_TRUE(server_.requests().empty());
}

// The plugin's own version against the server's answer, which must be a
// version too.
TEST_F(UpdatesTest, PluginVersionAgainstTheServer) {
  ASSERT_STREQ(this_plugin->info->version, "1.2");
  const std::string path = host::write_file(services(), "lib skype?.so", "plugin");
  this_plugin->path = g_strdup(path.c_str());

  server_.answer("1.3");
  skype_plugin_update_check(nullptr);
  EXPECT_EQ(shown(), std::string("info|New Version Available|There is a newer version of the "
                                 "Skype plugin available for download.|Your version: 1.2\n"
                                 "Latest version: 1.3\nLatest version available from: ") +
                         this_plugin->info->homepage);
  const Texts requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET http://" + server_.host() +
                                  "/images/pidgin/?version=lib%20skype%3F.so HTTP/1.0\r\n",
                              0),
            0u)
      << requests[0];
  EXPECT_EQ(requests[0].find("User-Agent: Skype"), std::string::npos) << requests[0];

  const std::string none =
      "info|No updates found|No updates found|You have the latest version of the Skype plugin";
  for (const char *body : {"1.2", "1.2.0.0", "1.1.9", "0.9\n", "1"}) {
    host().clear_events();
    server_.answer(body);
    skype_plugin_update_check(nullptr);
    EXPECT_EQ(shown(), none) << body;
  }
  for (const char *body : {"", "soon", "1.3 from http://download.evil", "v1.3", "1.3-beta"}) {
    host().clear_events();
    server_.answer(body);
    skype_plugin_update_check(nullptr);
    EXPECT_EQ(shown(), kNotAVersion) << body;
  }
  host().clear_events();
  skype_set_plugin_update_server(kRefused);
  skype_plugin_update_check(nullptr);
  EXPECT_EQ(shown().rfind("warning|Warning|Could not check for updates|", 0), 0u) << shown();

  // Without the plugin's file the check cannot name it; no request is made.
  host().clear_events();
  g_free(this_plugin->path);
  this_plugin->path = nullptr;
  skype_plugin_update_check(nullptr);
  EXPECT_EQ(shown(), "warning|Warning|Could not check for updates|");
  EXPECT_EQ(server_.requests().size(), 11u);
}

// A build that names no plugin update server (the default) makes no plugin
// check, even when asked; the Skype check goes on as before.
TEST_F(UpdatesTest, NoPluginCheckWithoutAServer) {
  this_plugin->path = g_strdup(host::write_file(services(), "libskype.so", "plugin").c_str());
  skype_set_plugin_update_server("");
  server_.answer("9.9");
  skype_plugin_update_check(nullptr);
  EXPECT_EQ(shown(), "warning|Warning|Could not check for updates|");
  host().clear_events();
  skype_program_update_check(nullptr);
  EXPECT_EQ(shown().rfind("info|New Version Available|", 0), 0u) << shown();
  const Texts requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("/images/pidgin/"), std::string::npos) << requests[0];
  g_free(this_plugin->path);
  this_plugin->path = nullptr;
}

// A Skype client that names no version: nothing is asked, nothing of its
// text is shown.
class UpdatesWithAStrangeClient : public UpdatesTest {
 protected:
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\nSKYPEVERSION=2.1 <a href=x>new</a>\n"
                            "[user:alice]\n");
  }
};

TEST_F(UpdatesWithAStrangeClient, AskNothing) {
  server_.answer("9.9.9.9");
  skype_program_update_check(nullptr);
  EXPECT_EQ(shown(), "warning|Warning|Could not check for updates|Skype did not tell its version.");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace

namespace {

// The checks after login, against the same stand-in: at most once a day with
// the option on, never with it off, which it is unless the user turns it on;
// only a newer version speaks up.
class AutomaticUpdates : public host::PluginTest {
 protected:
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  std::string profile_path() override {
    return host::write_file(services(), "p.ini",
                            "[profile]\nhandle=testuser\nSKYPEVERSION=2.1.0.81\n[user:alice]\n");
  }

  void SetUp() override {
    host::PluginTest::SetUp();
    if (HasFatalFailure()) return;
    purple_prefs_set_string(SKYPE_PREF_VERSION_HOST, ("http://" + server_.host()).c_str());
    skype_set_plugin_update_server(("http://" + server_.host()).c_str());
    purple_prefs_set_string(SKYPE_PREF_DOWNLOAD_HOST, "download.test");
    this_plugin->path = g_strdup(host::write_file(services(), "libskype.so", "plugin").c_str());
    account_ = host().new_account("testuser");
  }
  void TearDown() override {
    g_free(this_plugin->path);
    this_plugin->path = nullptr;
    host::PluginTest::TearDown();
  }

  void mark_last_check(gint64 seconds_ago) {
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    purple_prefs_set_string(SKYPE_PREF_LAST_UPDATE_CHECK, std::to_string(now - seconds_ago).c_str());
  }

  // Logs in, waits until the buddy list is in sync and the login's checks
  // (if any) have had their answers, logs out.
  void log_in_and_out() {
    host().connect(account_);
    ASSERT_TRUE(e2e::synced(host(), account_));
    e2e::settle(host());
    ASSERT_TRUE(host().run_until([&] { return server_.finished() >= expected_requests_; }));
    e2e::settle(host());
    host().disconnect(account_);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account_); }));
  }

  HttpStandIn server_;
  PurpleAccount *account_ = nullptr;
  std::size_t expected_requests_ = 0;
};

TEST_F(AutomaticUpdates, AtMostOnceADayWithTheOptionOn) {
  purple_account_set_bool(account_, "check_for_updates", TRUE);
  server_.answer("1.2");  // the plugin's own version, older than Skype's
  mark_last_check(2 * 24 * 3600);
  expected_requests_ = 2;
  log_in_and_out();
  ASSERT_EQ(server_.requests().size(), 2u);  // the Skype check and the plugin check
  // Nothing new: nothing shown.
  EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
  const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  const gint64 stored = g_ascii_strtoll(purple_prefs_get_string(SKYPE_PREF_LAST_UPDATE_CHECK),
                                        nullptr, 10);
  EXPECT_LE(now - stored, 60);  // remembered in libpurple's preferences

  // Again within the day: no request.
  log_in_and_out();
  EXPECT_EQ(server_.requests().size(), 2u);

  // A day later both run again, and a newer version is told.
  server_.answer("9.0");
  mark_last_check(24 * 3600 + 1);
  expected_requests_ = 4;
  host().clear_events();
  log_in_and_out();
  EXPECT_EQ(server_.requests().size(), 4u);
  ASSERT_TRUE(host().run_until([&] { return host().texts("notify").size() == 2; }));
  for (const std::string &note : host().texts("notify"))
    EXPECT_EQ(note.rfind("info|New Version Available|", 0), 0u) << note;

  // A last check "in the future" (a clock put back) does not stop them for good.
  mark_last_check(-10 * 24 * 3600);
  expected_requests_ = 6;
  log_in_and_out();
  EXPECT_EQ(server_.requests().size(), 6u);
}

// A new account has the option off; the user may turn it off again.
TEST_F(AutomaticUpdates, NeverWithTheOptionOff) {
  mark_last_check(10 * 24 * 3600);
  log_in_and_out();
  purple_account_set_bool(account_, "check_for_updates", TRUE);
  purple_account_set_bool(account_, "check_for_updates", FALSE);
  log_in_and_out();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(e2e::contains(sim().received_commands(), "GET SKYPEVERSION"));
}

// Without a plugin update server only the Skype check runs.
TEST_F(AutomaticUpdates, WithoutAPluginServerOnlyTheSkypeCheck) {
  purple_account_set_bool(account_, "check_for_updates", TRUE);
  skype_set_plugin_update_server("");
  server_.answer("2.1.0.81");
  mark_last_check(2 * 24 * 3600);
  expected_requests_ = 1;
  log_in_and_out();
  const Texts requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("/en/getnewestversion"), std::string::npos) << requests[0];
  EXPECT_TRUE(e2e::logged(host(), "Automatic update check: You have the latest version of Skype\n"));
  EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
  // Nor was a plugin check started towards no server (it would have failed
  // quietly, leaving only its line in the debug log).
  for (const std::string &line : host().debug_lines("skype"))
    EXPECT_EQ(line.rfind("Automatic update check failed", 0), std::string::npos) << line;
}

}  // namespace
