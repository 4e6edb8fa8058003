// SPDX-License-Identifier: GPL-2.0-or-later
// File transfers mirrored in libpurple's transfer list, and the question
// that a ringing call puts to the user.
#include "e2e_support.h"
#include "host/ask.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "plugin/dispatcher.h"
#include "transfers/transfer_events.h"
#include "account/menus.h"
#include "calls/call_events.h"

#include <algorithm>
#include <functional>

#include <blist.h>
#include <core.h>
#include <ft.h>
#include <signals.h>

namespace {

using Texts = std::vector<std::string>;

// Each transfer signal with the status the transfer has while it is emitted.
Texts &signals_seen() {
  static Texts &seen = *new Texts;
  return seen;
}

void record_signal(PurpleXfer *xfer, gpointer name) {
  signals_seen().push_back(std::string(static_cast<const char *>(name)) + " " +
                           std::to_string(purple_xfer_get_status(xfer)));
}

class TransfersTest : public e2e::LoggedInTest {
 protected:
  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    if (HasFatalFailure()) return;
    static int handle;
    for (const char *name : {"file-recv-start", "file-recv-complete", "file-recv-cancel",
                             "file-send-start", "file-send-cancel"})
      purple_signal_connect(purple_xfers_get_handle(), name, &handle, PURPLE_CALLBACK(record_signal),
                            const_cast<char *>(name));
    host().clear_events();
  }

  void console(const std::string &line) { sim().console(line); }
  bool xfer_event(const std::string &text) {
    return host().run_until([&] { return e2e::contains(host().texts("xfer"), text); });
  }
  PurpleXfer *transfer(const std::string &id) {
    for (GList *item = purple_xfers_get_all(); item != nullptr; item = item->next)
      if (skype_find_filetransfer(item->data, id.c_str()) == 0)
        return static_cast<PurpleXfer *>(item->data);
    return nullptr;
  }
  PurpleXfer *only_transfer() {
    GList *all = purple_xfers_get_all();
    return all != nullptr && all->next == nullptr ? static_cast<PurpleXfer *>(all->data) : nullptr;
  }
};

TEST_F(TransfersTest, IncomingFileFromOfferToCompletion) {
  purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, "alice");
  console("sendfile alice 2048 notes for you.txt");
  ASSERT_TRUE(xfer_event("add|alice|notes for you.txt|0"));
  ASSERT_TRUE(host().run_until([&] {
    return e2e::contains(host().texts("write"),
                         "alice|alice|Alice Liddell wants to send you notes for you.txt (2.00 KiB)"
                         "<BR>It can be accepted in Skype.");
  })) << host().dump_events();
  PurpleXfer *xfer = only_transfer();
  ASSERT_NE(xfer, nullptr);
  EXPECT_EQ(purple_xfer_get_type(xfer), PURPLE_XFER_RECEIVE);
  EXPECT_STREQ(purple_xfer_get_local_filename(xfer), "notes for you.txt");  // no path yet
  EXPECT_EQ(purple_xfer_get_size(xfer), 2048u);
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "OPEN FILETRANSFER"),
                            "OPEN FILETRANSFER"));
  EXPECT_EQ(host().open_requests(), 0);  // Skype's own window asks, not libpurple

  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILEPATH /home/me/notes for you.txt"));
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILEPATH "));  // keeps the path
  EXPECT_STREQ(purple_xfer_get_local_filename(xfer), "/home/me/notes for you.txt");
  // Skype may tell a new name, size or start later on.
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILENAME notes, renamed.txt"));
  EXPECT_STREQ(purple_xfer_get_filename(xfer), "notes, renamed.txt");
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILESIZE 4096"));
  EXPECT_EQ(purple_xfer_get_size(xfer), 4096u);
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILESIZE -5"));
  EXPECT_EQ(purple_xfer_get_size(xfer), 0u);
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILESIZE 2048"));
  skype_handle_received_message(g_strdup("FILETRANSFER 1 STARTTIME 1500000000"));
  EXPECT_EQ(purple_xfer_get_start_time(xfer), 1500000000);
  skype_handle_received_message(g_strdup("FILETRANSFER 1 TYPE INCOMING"));  // no second mirror
  EXPECT_EQ(only_transfer(), xfer);

  console("xferstatus 1 CONNECTING");
  console("xferstatus 1 TRANSFERRING");
  console("xferbytes 1 1024");
  ASSERT_TRUE(host().run_until([&] { return purple_xfer_get_bytes_sent(xfer) == 1024; }));
  EXPECT_GT(purple_xfer_get_start_time(xfer), 0);
  console("xferstatus 1 COMPLETED");
  ASSERT_TRUE(host().run_until([&] { return signals_seen().size() >= 3; }));
  // The start signal comes once per report and sees the status before it;
  // completion goes through libpurple, which stores the status first.
  const std::string not_started = std::to_string(PURPLE_XFER_STATUS_NOT_STARTED);
  const std::string started = std::to_string(PURPLE_XFER_STATUS_STARTED);
  EXPECT_EQ(signals_seen(), (Texts{"file-recv-start " + not_started, "file-recv-start " + started,
                                   "file-recv-complete " +
                                       std::to_string(PURPLE_XFER_STATUS_DONE)}));
  EXPECT_TRUE(xfer_event("destroy|alice|notes, renamed.txt|" +
                         std::to_string(PURPLE_XFER_STATUS_DONE)));
  // Reports after the end find no transfer.
  skype_handle_received_message(g_strdup("FILETRANSFER 1 STATUS CANCELLED"));
  EXPECT_EQ(purple_xfers_get_all(), nullptr);
}

// Another account's transfer with the same Skype id is not this one's.
TEST_F(TransfersTest, ReportsReachOnlyTheTransferOfTheirAccount) {
  console("sendfile alice 10 ours.bin");
  ASSERT_TRUE(xfer_event("add|alice|ours.bin|0"));
  e2e::settle(host());  // the reports of its creation
  PurpleXfer *ours = only_transfer();
  ASSERT_NE(ours, nullptr);
  PurpleAccount *other = host().new_account("someone.else", false);
  PurpleXfer *theirs = purple_xfer_new(other, PURPLE_XFER_RECEIVE, "alice");  // listed first
  theirs->data = g_strdup("1");
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILESIZE 20"));
  skype_handle_received_message(g_strdup("FILETRANSFER 1 FILENAME renamed.bin"));
  EXPECT_EQ(purple_xfer_get_size(ours), 20u);
  EXPECT_STREQ(purple_xfer_get_filename(ours), "renamed.bin");
  EXPECT_EQ(purple_xfer_get_size(theirs), 0u);
  EXPECT_EQ(purple_xfer_get_filename(theirs), nullptr);
  g_free(theirs->data);
  theirs->data = nullptr;
  purple_xfer_unref(theirs);
}

// A failed transfer ends as failed in the transfer list, with Skype's reason
// in the error, whether it had started or not.
TEST_F(TransfersTest, AFailureEndsTheTransferWithSkypesReason) {
  struct Case {
    const char *reason;
    const char *shown;  // the end of the error message
    bool started;
  };
  const Case cases[] = {
      {"SENDER_NOT_AUTHORIZED", "Not Authorized", false},
      {"FAILED_REMOTE_READ", "Read error", true},
      {"FAILED_WRITE", "Write error", true},
      {"REMOTE_DOES_NOT_SUPPORT_FT",
       "Unable to send file to alice, user does not support file transfers", false},
      {"REMOTE_OFFLINE_FOR_TOO_LONG", "Recipient Unavailable", false},
      {"UNKNOWN", "Skype reports that the transfer failed.", true},
  };
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    host().clear_events();
    console("sendfile alice 4096 f.bin");
    const std::string number = std::to_string(++id);
    ASSERT_TRUE(xfer_event("add|alice|f.bin|0"));
    if (c.started) {
      console("xferstatus " + number + " TRANSFERRING");
      console("xferbytes " + number + " 1000");
    }
    console("failxfer " + number + " " + c.reason);
    ASSERT_TRUE(xfer_event("cancel_remote|alice|f.bin|" +
                           std::to_string(PURPLE_XFER_STATUS_CANCEL_REMOTE)))
        << host().dump_events();
    e2e::settle(host());
    Texts errors;
    for (const std::string &note : host().texts("notify"))
      if (note.rfind("error|", 0) == 0) errors.push_back(note);
    ASSERT_EQ(errors.size(), 1u) << host().dump_events();
    EXPECT_TRUE(e2e::ends_with(errors[0], std::string("|") + c.shown)) << errors[0];
    EXPECT_EQ(transfer(number), nullptr);  // ended: later reports find nothing
    // One that never started reports no progress (bitlbee would start
    // relaying a file it has not set up).
    if (!c.started) {
      for (const std::string &event : host().texts("xfer"))
        EXPECT_NE(event.rfind("update|", 0), 0u) << event;
    }
  }
}

// Completed is final: a failure Skype reports afterwards changes nothing.
TEST_F(TransfersTest, AFailureAfterCompletionIsIgnored) {
  console("sendfile alice 10 done.bin");
  ASSERT_TRUE(xfer_event("add|alice|done.bin|0"));
  console("xferstatus 1 TRANSFERRING");
  console("xferstatus 1 COMPLETED");
  ASSERT_TRUE(xfer_event("destroy|alice|done.bin|" + std::to_string(PURPLE_XFER_STATUS_DONE)));
  host().clear_events();
  signals_seen().clear();
  sim().clear_log();
  console("failxfer 1 FAILED_WRITE");
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  // No error, no transfer shown again, not even asked about.
  EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
  EXPECT_TRUE(host().texts("xfer").empty()) << host().dump_events();
  EXPECT_TRUE(signals_seen().empty());
  EXPECT_EQ(purple_xfers_get_all(), nullptr);
  for (const std::string &command : sim().received_commands())
    EXPECT_NE(command.rfind("GET FILETRANSFER", 0), 0u) << command;
}

// Skype's API cannot stop a transfer: Stop keeps it in the list, which
// follows Skype to the end, and the user hears where to cancel it.
TEST_F(TransfersTest, StopLeavesTheTransferToSkypeAndSaysSo) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "running" : "not started");
    host().clear_events();
    const std::string name = started ? "running.bin" : "waiting.bin";
    const std::string id = started ? "1" : "2";
    console("sendfile alice 4096 " + name);
    ASSERT_TRUE(xfer_event("add|alice|" + name + "|0"));
    if (started) {
      console("xferstatus 1 TRANSFERRING");
      console("xferbytes 1 1024");
      ASSERT_TRUE(host().run_until([&] {
        PurpleXfer *running = transfer(id);
        return running != nullptr && purple_xfer_get_bytes_sent(running) == 1024;
      }));
    }
    e2e::settle(host());
    sim().clear_log();
    purple_xfer_cancel_local(transfer(id));  // the user's Stop

    ASSERT_TRUE(host().run_until([&] { return transfer(id) != nullptr; })) << host().dump_events();
    PurpleXfer *again = transfer(id);
    EXPECT_EQ(purple_xfer_get_status(again),
              started ? PURPLE_XFER_STATUS_STARTED : PURPLE_XFER_STATUS_NOT_STARTED);
    EXPECT_EQ(purple_xfer_get_bytes_sent(again), started ? 1024u : 0u);
    EXPECT_EQ(purple_xfer_get_size(again), 4096u);
    EXPECT_STREQ(purple_xfer_get_filename(again), name.c_str());
    EXPECT_EQ(host().texts("notify"),
              Texts{"info|File Transfer|The transfer of " + name +
                    " goes on in Skype|Skype does not let other programs stop a transfer. To "
                    "stop it, cancel it in Skype's transfer window."});
    EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "OPEN FILETRANSFER"),
                              "OPEN FILETRANSFER"));

    // It goes on to its end as Skype reports it.
    console("xferstatus " + id + " TRANSFERRING");
    console("xferstatus " + id + " COMPLETED");
    EXPECT_TRUE(xfer_event("destroy|alice|" + name + "|" +
                           std::to_string(PURPLE_XFER_STATUS_DONE)));
  }
}

TEST_F(TransfersTest, RemoteAndLocalCancelling) {
  console("sendfile alice 10 a.bin");
  ASSERT_TRUE(xfer_event("add|alice|a.bin|0"));
  console("failxfer 1 REMOTELY_CANCELLED");
  ASSERT_TRUE(xfer_event("cancel_remote|alice|a.bin|" +
                         std::to_string(PURPLE_XFER_STATUS_CANCEL_REMOTE)));
  console("sendfile alice 10 b.bin");
  ASSERT_TRUE(xfer_event("add|alice|b.bin|0"));
  console("xferstatus 2 CANCELLED");
  ASSERT_TRUE(xfer_event("cancel_local|alice|b.bin|" +
                         std::to_string(PURPLE_XFER_STATUS_CANCEL_LOCAL)));
  // libpurple itself tells of the remote cancel; the plugin adds no error.
  EXPECT_EQ(host().texts("notify"),
            Texts{"error||File transfer from Alice Liddell failed.|Alice Liddell cancelled the "
                  "transfer of a.bin"});
  ASSERT_EQ(signals_seen().size(), 2u);
  EXPECT_EQ(signals_seen()[0].rfind("file-recv-cancel ", 0), 0u);
  EXPECT_EQ(signals_seen()[1].rfind("file-recv-cancel ", 0), 0u);
  EXPECT_EQ(purple_xfers_get_all(), nullptr);
}

// A UI may set up its side of a new transfer in a main-loop callback of its
// own (bitlbee crashes on progress before that): what Skype reports in the
// pass that creates a transfer reaches it in a later pass, in order.
TEST_F(TransfersTest, ReportsInThePassThatCreatesATransferFollowInTheNextPass) {
  console("sendfile alice 10 a.bin");  // its own reports come in later passes
  for (const char *text : {"FILETRANSFER 1 TYPE INCOMING", "FILETRANSFER 1 STATUS TRANSFERRING",
                           "FILETRANSFER 1 BYTESTRANSFERRED 1024", "FILETRANSFER 1 STATUS COMPLETED"})
    skype_handle_received_message(g_strdup(text));
  // Made when Skype has told its partner and file; the reports wait for it.
  ASSERT_TRUE(host().run_until([&] { return transfer("1") != nullptr; })) << host().dump_events();
  PurpleXfer *xfer = transfer("1");
  EXPECT_EQ(purple_xfer_get_status(xfer), PURPLE_XFER_STATUS_UNKNOWN);
  const Texts shown = host().texts("xfer");
  EXPECT_TRUE(std::none_of(shown.begin(), shown.end(),
                           [](const std::string &t) { return t.rfind("update|", 0) == 0; }));
  EXPECT_TRUE(signals_seen().empty());

  ASSERT_TRUE(host().run_until([] { return signals_seen().size() == 2; })) << host().dump_events();
  EXPECT_EQ(signals_seen()[0], "file-recv-start " + std::to_string(PURPLE_XFER_STATUS_UNKNOWN));
  EXPECT_EQ(signals_seen()[1].rfind("file-recv-complete ", 0), 0u);
}

// Skype reports a cancel twice (the reason, then the status); the second
// must not touch the ended transfer (AddressSanitizer shows the use after free).
TEST_F(TransfersTest, HeldReportsAfterTheTransferEndedAreDropped) {
  console("sendfile alice 10 a.bin");  // its own reports come in later passes
  for (const char *text : {"FILETRANSFER 1 TYPE INCOMING", "FILETRANSFER 1 FAILUREREASON REMOTELY_CANCELLED",
                           "FILETRANSFER 1 STATUS CANCELLED"})
    skype_handle_received_message(g_strdup(text));
  ASSERT_TRUE(host().run_until([] { return purple_xfers_get_all() == nullptr; }))
      << host().dump_events();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(signals_seen(), Texts{"file-recv-cancel " + std::to_string(PURPLE_XFER_STATUS_CANCEL_REMOTE)});
}

TEST_F(TransfersTest, ReportsHeldForANewTransferAreDroppedAtLogout) {
  console("sendfile alice 10 a.bin");
  skype_handle_received_message(g_strdup("FILETRANSFER 1 TYPE INCOMING"));
  skype_handle_received_message(g_strdup("FILETRANSFER 1 STATUS TRANSFERRING"));
  host().disconnect(acct_);
  host().iterate(100);
  EXPECT_TRUE(signals_seen().empty());
}

// Who may send a file, and what its name may be. The transfer the client
// will not describe, or that names no Skype user, is not mirrored; a file
// name is only ever its last path component.
TEST_F(TransfersTest, OnlyFilesFromSkypeUsersAreMirroredUnderTheirLastPathComponent) {
  struct Case {
    const char *offer;  // console command
    const char *added;  // the transfer shown, "" for none
  };
  const Case cases[] = {
      {"sendfile dora 10 ../../.bashrc", "add|dora|.bashrc|0"},  // not a contact: still a Skype user
      {"sendfile alice 10 C:\\Users\\a\\notes.txt", "add|alice|notes.txt|0"},
      {"sendfile alice 10 dir/..", "add|alice|unnamed file|0"},
      {"sendfile alice 10 bell\x07.txt", "add|alice|bell.txt|0"},
      {"sendfile evil<b> 10 x.txt", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offer);
    host().clear_events();
    console(c.offer);
    ASSERT_TRUE(e2e::quiet(host(), sim()));  // its properties asked for and answered
    if (*c.added != '\0') {
      EXPECT_TRUE(e2e::contains(host().texts("xfer"), c.added)) << host().dump_events();
    } else {
      // Neither shown nor told of.
      EXPECT_TRUE(host().texts("xfer").empty()) << host().dump_events();
      EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
    }
  }
}

// Drops the client's transfer reports, so that the plugin misses a
// transfer's first ones; everything else is dispatched.
gboolean drop_transfer_reports(gpointer message) {
  if (g_str_has_prefix(static_cast<const char *>(message), "FILETRANSFER ")) {
    g_free(message);
    return FALSE;
  }
  return skype_handle_received_message(message);
}

// A client that announces a transfer by its status, not its type, and
// transfers whose first report the plugin sees is any other: the plugin
// asks for the type and mirrors each as it would from its type.
class FirstReportsTest : public TransfersTest {
 protected:
  std::string profile_path() override {
    gchar *basic = nullptr;
    EXPECT_TRUE(g_file_get_contents((host::source_dir() + "/sim/profiles/basic.ini").c_str(),
                                    &basic, nullptr, nullptr));
    std::string text = basic != nullptr ? basic : "";
    g_free(basic);
    text.replace(text.find("[profile]\n"), 10, "[profile]\nTRANSFERS=STATUS_FIRST\n");
    return host::write_file(services(), "status-first.ini", text);
  }
  // A transfer the client offers while the plugin misses its reports.
  void offered_unseen(const std::string &offer) {
    skype_set_notification_handler(drop_transfer_reports);
    console(offer);
    e2e::settle(host());
    skype_set_notification_handler(skype_handle_received_message);
  }
};

TEST_F(FirstReportsTest, AnyFirstReportMirrorsTheTransfer) {
  const std::string done = std::to_string(PURPLE_XFER_STATUS_DONE);
  const std::string failed = std::to_string(PURPLE_XFER_STATUS_CANCEL_REMOTE);
  struct Case {
    const char *name;
    const char *unseen;                 // a transfer offered unseen, "" for none
    std::function<void()> first;        // makes the client send the first report seen
    std::string added;                  // the mirror's "add" event
    std::function<bool()> followed;     // the first report then took effect
  };
  const Case cases[] = {
      {"its status as it is offered", "", [&] { console("sendfile alice 2048 a.txt"); },
       "add|alice|a.txt|0",
       [&] {
         PurpleXfer *xfer = transfer("1");
         return xfer != nullptr && purple_xfer_get_type(xfer) == PURPLE_XFER_RECEIVE &&
                purple_xfer_get_status(xfer) == PURPLE_XFER_STATUS_NOT_STARTED &&
                e2e::contains(host().texts("write"),
                              "alice|alice|Alice Liddell wants to send you a.txt (2.00 KiB)"
                              "<BR>It can be accepted in Skype.") &&
                e2e::contains(sim().received_commands(), "OPEN FILETRANSFER");
       }},
      {"its progress", "sendfile alice 2048 b.txt", [&] { console("xferbytes 2 512"); },
       "add|alice|b.txt|0",
       [&] { return transfer("2") != nullptr && purple_xfer_get_bytes_sent(transfer("2")) == 512; }},
      {"its completion", "sendfile alice 10 c.txt", [&] { console("xferstatus 3 COMPLETED"); },
       "add|alice|c.txt|0",
       [&] { return e2e::contains(host().texts("xfer"), "destroy|alice|c.txt|" + done); }},
      {"its failure", "sendfile alice 10 d.txt", [&] { console("failxfer 4 FAILED_READ"); },
       "add|alice|d.txt|0",
       [&] {
         return e2e::contains(host().texts("xfer"), "cancel_remote|alice|d.txt|" + failed) &&
                !host().texts("notify").empty() &&
                e2e::ends_with(host().texts("notify").back(), "|Read error");
       }},
      {"an outgoing one's status", "",
       [&] { skype_send_file_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr); },
       "add|bob|holiday.jpg|0",
       [&] {
         PurpleXfer *xfer = transfer("5");
         return xfer != nullptr && purple_xfer_get_type(xfer) == PURPLE_XFER_SEND;
       }},
  };
  purple_conversation_new(PURPLE_CONV_TYPE_IM, acct_, "alice");  // where the offer is told
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host().clear_events();
    if (*c.unseen != '\0') offered_unseen(c.unseen);
    ASSERT_TRUE(host().texts("xfer").empty()) << host().dump_events();
    c.first();
    ASSERT_TRUE(xfer_event(c.added)) << host().dump_events();
    EXPECT_TRUE(host().run_until(c.followed)) << host().dump_events();
  }
  // An ended transfer stays ended: its later reports mirror nothing again.
  host().clear_events();
  console("xferbytes 3 5");
  console("xferstatus 4 FAILED");
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().texts("xfer"), Texts{}) << host().dump_events();
}

// The core of these tests' process runs as bitlbee's UI. bitlbee offers
// every transfer to the IRC client as a DCC of the bytes libpurple hands it,
// which never come (Skype keeps them), and crashed on the progress of a file
// from someone who is no buddy: there every file is told of, by the
// sender's alias, and left to Skype.
class BitlBeeTransfers : public TransfersTest {
 protected:
  void SetUp() override {
    g_setenv("SKYPE_TEST_UI", "BitlBee", TRUE);
    TransfersTest::SetUp();
  }
};

TEST_F(BitlBeeTransfers, EveryIncomingFileIsToldOfBySendersAliasNotMirrored) {
  ASSERT_STREQ(purple_core_get_ui(), "BitlBee");
  struct Case {
    const char *offer;
    const char *told;
  };
  const Case cases[] = {
      {"sendfile dora 2048 ../../.bashrc",  // no buddy
       "info|File Transfer|dora wants to send you a file|.bashrc (2.00 KiB) can be accepted in Skype."},
      {"sendfile alice 2048 notes.txt",
       "info|File Transfer|Alice Liddell wants to send you a file|notes.txt (2.00 KiB) can be accepted "
       "in Skype."},
  };
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offer);
    host().clear_events();
    sim().clear_log();
    console(c.offer);
    const std::string number = std::to_string(++id);
    for (const std::string &step : {"xferstatus " + number + " TRANSFERRING", "xferbytes " + number + " 1024",
                                   "xferstatus " + number + " COMPLETED"})
      console(step);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(host().texts("notify"), Texts{c.told});
    EXPECT_TRUE(e2e::contains(sim().received_commands(), "OPEN FILETRANSFER"));
    EXPECT_TRUE(host().texts("xfer").empty()) << host().dump_events();
    EXPECT_EQ(purple_xfers_get_all(), nullptr);
    EXPECT_TRUE(signals_seen().empty());
  }
}

// The same in every UI the plugin knows apart: the core runs as this UI.
class TransfersInUi : public TransfersTest, public testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    g_setenv("SKYPE_TEST_UI", GetParam(), TRUE);
    TransfersTest::SetUp();
  }
};

// The transfer bitlbee crashed on, before: the client refuses every query,
// then reports progress. Nothing is mirrored or told of, nothing asserts.
TEST_P(TransfersInUi, ATransferWhoseQueriesAreRefusedIsNotMirrored) {
  ASSERT_STREQ(purple_core_get_ui(), GetParam());
  sim().error_for("GET FILETRANSFER 77 *");
  for (const char *note : {"TYPE INCOMING", "STATUS TRANSFERRING", "BYTESTRANSFERRED 1024"})
    sim().inject(std::string("FILETRANSFER 77 ") + note);
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_TRUE(e2e::contains(sim().received_commands(), "GET FILETRANSFER 77 PARTNER_HANDLE"));
  EXPECT_EQ(purple_xfers_get_all(), nullptr);
  EXPECT_TRUE(host().texts("xfer").empty()) << host().dump_events();
  EXPECT_TRUE(host().texts("notify").empty()) << host().dump_events();
  EXPECT_TRUE(signals_seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Uis, TransfersInUi, testing::Values("skype-test-host", "BitlBee"),
                         [](const testing::TestParamInfo<const char *> &ui) {
                           return std::string(ui.param) == "BitlBee" ? "BitlBee" : "TestHost";
                         });

TEST_F(TransfersTest, SendingAFileFromTheBuddyMenu) {
  skype_send_file_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr);  // away
  ASSERT_TRUE(xfer_event("add|bob|holiday.jpg|0"));
  PurpleXfer *xfer = only_transfer();
  ASSERT_NE(xfer, nullptr);
  EXPECT_EQ(purple_xfer_get_type(xfer), PURPLE_XFER_SEND);
  EXPECT_STREQ(purple_xfer_get_local_filename(xfer), "/home/testuser/holiday.jpg");
  EXPECT_EQ(purple_xfer_get_size(xfer), 48213u);

  sim().clear_log();
  skype_send_file_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "carol")), nullptr);
  skype_send_file_from_blist(PURPLE_BLIST_NODE(purple_find_group("Skype")), nullptr);
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  for (const std::string &command : sim().received_commands())
    EXPECT_EQ(command, "PING");  // nothing but the settling: carol is offline, a group no buddy
}

// bitlbee crashes on an outgoing transfer it did not start itself: there,
// a file sent from Skype's own window is left to Skype, not even asked about.
TEST_F(BitlBeeTransfers, AFileSentFromSkypesWindowIsNotAskedAbout) {
  ASSERT_STREQ(purple_core_get_ui(), "BitlBee");
  sim().inject("FILETRANSFER 8 TYPE OUTGOING");
  console("sendfile alice 10 f.bin");  // then transfer 1 comes in
  ASSERT_TRUE(host().run_until([&] { return !host().texts("notify").empty(); })) << host().dump_events();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(purple_xfers_get_all(), nullptr);
  for (const std::string &command : sim().received_commands())
    EXPECT_NE(command.rfind("GET FILETRANSFER 8 ", 0), 0u) << command;
}

class CallsTest : public e2e::LoggedInTest {};

TEST_F(CallsTest, RingingCallIsAnsweredOrRejected) {
  struct Case {
    int answer;
    const char *command;
  };
  int id = 0;
  for (const Case &c : {Case{0, "ALTER CALL %d ANSWER"}, Case{1, "ALTER CALL %d HANGUP"}}) {
    host().clear_events();
    host().answer_requests(c.answer);
    sim().console("ring alice");
    ++id;
    GCharPtr expected(g_strdup_printf(c.command, id));
    const Texts seen = e2e::commands_after(host(), sim(), expected.get());
    EXPECT_TRUE(e2e::contains(seen, expected.get())) << host().dump_events();
    EXPECT_EQ(host().texts("request"),
              Texts{"action|Incoming Call|Alice Liddell is calling you.|Do you want to accept "
                    "their call?"});
    // Accepting is the default; the question is about the caller.
    EXPECT_EQ(host().texts("actions"), Texts{"0|alice|_Accept|_Reject"});
  }
}

// The question lasts as long as the call rings: missed, ended by the caller,
// answered or refused on another device, it goes, and nothing is sent for it.
TEST_F(CallsTest, TheQuestionClosesWhenTheCallStopsRinging) {
  host().answer_requests(-1);
  int id = 0;
  for (const char *status : {"MISSED", "FINISHED", "REFUSED", "CANCELLED", "INPROGRESS", "FAILED"}) {
    SCOPED_TRACE(status);
    sim().console("ring alice");
    ++id;
    ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 1; }));
    sim().console("callstatus " + std::to_string(id) + " " + status);
    EXPECT_TRUE(host().run_until([&] { return host().open_requests() == 0; }));
  }
  // Answers from now on find nothing to answer.
  host().answer_requests(0);
  e2e::settle(host());
  for (const std::string &command : sim().received_commands())
    EXPECT_NE(command.rfind("ALTER CALL", 0), 0u) << command;
}

TEST_F(CallsTest, TheCallerIsNamedAsTheBuddyListNamesThem) {
  host().answer_requests(-1);
  struct Case {
    const char *caller, *named;
  };
  for (const Case &c : {Case{"alice", "Alice Liddell"}, Case{"stranger.danger", "stranger.danger"}}) {
    host().clear_events();
    sim().console(std::string("ring ") + c.caller);
    ASSERT_TRUE(host().run_until([&] { return !host().texts("request").empty(); }));
    EXPECT_EQ(host().texts("request")[0],
              std::string("action|Incoming Call|") + c.named +
                  " is calling you.|Do you want to accept their call?");
  }
}

// A ringing report that comes again asks once and asks Skype nothing more,
// whether it comes before the question is open or after. The logout closes
// what is open as the account's session ends: libpurple closes a
// connection's requests only after the UI has heard that it signed off.
TEST_F(CallsTest, OneQuestionPerCallUntilTheLogout) {
  host().answer_requests(-1);
  sim().console("ring alice");
  skype_handle_received_message(g_strdup("CALL 1 STATUS RINGING"));  // before Skype says who calls
  ASSERT_TRUE(host().run_until([&] { return host().open_requests() > 0; }));
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().open_requests(), 1);
  EXPECT_EQ(host().texts("request").size(), 1u);
  sim().clear_log();
  sim().console("callstatus 1 RINGING");
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().open_requests(), 1);
  EXPECT_EQ(host().texts("request").size(), 1u);
  for (const std::string &command : sim().received_commands())
    EXPECT_NE(command.rfind("GET CALL", 0), 0u) << command;

  int open_when_signed_off = -1;
  static int handle;
  purple_signal_connect(purple_connections_get_handle(), "signed-off", &handle,
                        PURPLE_CALLBACK(+[](PurpleConnection *, gpointer open) {
                          *static_cast<int *>(open) = host::Host::get().open_requests();
                        }),
                        &open_when_signed_off);
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(acct_); }));
  purple_signals_disconnect_by_handle(&handle);
  EXPECT_EQ(open_when_signed_off, 0);
}

TEST_F(CallsTest, OnlyRingingIncomingCallsAsk) {
  host().answer_requests(-1);
  // An outgoing call, 1.
  ASSERT_EQ(host::describe(host::ask(host(), "CALL bob")), "value CALL 1 STATUS ROUTING");
  for (const char *note : {"CALL 1 STATUS RINGING", "CALL 1 STATUS INPROGRESS", "CALL 1 TYPE",
                           "CALL 2 STATUS RINGING", "CALL", "CALL 1 DURATION RINGING"})
    skype_handle_received_message(g_strdup(note));
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().open_requests(), 0);
  EXPECT_TRUE(host().texts("request").empty());
}

// What became of a call stands in the conversation with the other party,
// named as the buddy list names them: a missed call, and the start and end
// of an answered one with its length, whichever side called.
TEST_F(CallsTest, CallsLeaveTheirLinesInTheConversationWithTheOtherParty) {
  struct Case {
    const char *what;
    std::function<void(const std::string &id)> act;  // the call's id, as it will be
    Texts lines;
  };
  const auto console = [this](const std::string &line) { sim().console(line); };
  const Case cases[] = {
      {"missed",
       [&](const std::string &id) {
         host().answer_requests(-1);
         console("ring alice");
         ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 1; }));
         console("callstatus " + id + " MISSED");
       },
       {"alice|alice|Missed call from Alice Liddell"}},
      {"answered here",
       [&](const std::string &id) {
         host().answer_requests(0);
         console("ring alice");
         e2e::commands_after(host(), sim(), "ALTER CALL " + id + " ANSWER");
         ASSERT_TRUE(e2e::quiet(host(), sim()));
         console("callstatus " + id + " FINISHED 75");
       },
       {"alice|alice|Call with Alice Liddell started",
        "alice|alice|Call with Alice Liddell ended (duration 1:15)"}},
      {"rejected",
       [&](const std::string &id) {
         host().answer_requests(1);
         console("ring carol");
         e2e::commands_after(host(), sim(), "ALTER CALL " + id + " HANGUP");
       },
       {}},
      {"placed by the user",
       [&](const std::string &id) {
         skype_call_user_from_blist(PURPLE_BLIST_NODE(purple_find_buddy(acct_, "bob")), nullptr);
         e2e::commands_after(host(), sim(), "CALL bob");
         ASSERT_TRUE(e2e::quiet(host(), sim()));
         console("callstatus " + id + " INPROGRESS");
         console("callstatus " + id + " FINISHED 5");
       },
       {"bob|bob|Call with Bobby started", "bob|bob|Call with Bobby ended (duration 0:05)"}},
      {"answered on another device",
       [&](const std::string &id) {
         host().answer_requests(-1);
         console("ring alice");
         ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 1; }));
         console("callstatus " + id + " INPROGRESS");
         console("callstatus " + id + " FINISHED 3600");
       },
       {"alice|alice|Call with Alice Liddell started",
        "alice|alice|Call with Alice Liddell ended (duration 1:00:00)"}},
  };
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host().clear_events();
    c.act(std::to_string(++id));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(host().texts("write"), c.lines) << host().dump_events();
    EXPECT_EQ(host().open_requests(), 0);
  }
  // The lines are notices, not something the contact said.
  for (const std::string &message : host().texts("message"))
    EXPECT_NE(message.find("|system|"), std::string::npos) << message;
}

// A call Skype cannot name the caller of still asks, and its end is told.
TEST_F(CallsTest, ACallerSkypeDoesNotNameIsAnUnknownCaller) {
  host().answer_requests(-1);
  sim().error_for("GET CALL * PARTNER_HANDLE");
  sim().console("ring alice");
  ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 1; })) << host().dump_events();
  EXPECT_EQ(host().texts("request"),
            Texts{"action|Incoming Call|Unknown caller is calling you.|Do you want to accept their call?"});
  EXPECT_EQ(host().texts("actions"), Texts{"0|(none)|_Accept|_Reject"});
  sim().console("callstatus 1 MISSED");
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().texts("notify"), Texts{"info|Incoming Call|Missed call from Unknown caller|"});
  EXPECT_TRUE(host().texts("write").empty()) << host().dump_events();
}

Texts menu_labels(PurpleAccount *account, const char *buddy) {
  Texts out;
  GList *items = skype_node_menu(PURPLE_BLIST_NODE(purple_find_buddy(account, buddy)));
  for (GList *item = items; item != nullptr; item = item->next) {
    auto *entry = static_cast<PurpleMenuAction *>(item->data);
    out.push_back(entry->label);
    purple_menu_action_free(entry);
  }
  g_list_free(items);
  return out;
}

// While a call with a buddy is under way the buddy's menu ends it, and
// calling the buddy (from a menu shown before) starts no second call.
TEST_F(CallsTest, TheBuddyMenuHangsUpACallUnderWayAndStartsNoOther) {
  const Texts idle{"_Send File", "Call...", "Initiate _Chat"};
  const Texts in_call{"_Send File", "Hang up", "Initiate _Chat"};
  struct Case {
    const char *buddy;
    bool incoming;
  };
  int id = 0;
  for (const Case &c : {Case{"alice", true}, Case{"bob", false}}) {
    SCOPED_TRACE(c.buddy);
    PurpleBlistNode *node = PURPLE_BLIST_NODE(purple_find_buddy(acct_, c.buddy));
    const std::string call = std::to_string(++id);
    EXPECT_EQ(menu_labels(acct_, c.buddy), idle);
    if (c.incoming) {
      host().answer_requests(0);
      sim().console(std::string("ring ") + c.buddy);
    } else {
      skype_call_user_from_blist(node, nullptr);  // under way from Skype's answer on
    }
    ASSERT_TRUE(host().run_until([&] { return menu_labels(acct_, c.buddy) == in_call; }))
        << host().dump_events();
    EXPECT_EQ(menu_labels(acct_, "carol"), idle);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    host().clear_events();
    sim().clear_log();
    skype_call_user_from_blist(node, nullptr);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(e2e::commands_but_pings(sim()), Texts{});
    ASSERT_EQ(host().texts("notify").size(), 1u) << host().dump_events();
    EXPECT_EQ(host().texts("notify")[0].rfind("info|Call...|You are in a call with ", 0), 0u);

    skype_hang_up_from_blist(node, nullptr);
    EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "ALTER CALL " + call + " HANGUP"),
                              "ALTER CALL " + call + " HANGUP"));
    EXPECT_TRUE(host().run_until([&] { return menu_labels(acct_, c.buddy) == idle; }));
  }
}

// bitlbee takes a closed question for none at all ("Did I ask you
// something?"): there the question of a call that ended stays, and
// answering it says the call is over; the next call's question replaces it.
class BitlBeeCalls : public CallsTest {
 protected:
  void SetUp() override {
    g_setenv("SKYPE_TEST_UI", "BitlBee", TRUE);
    CallsTest::SetUp();
  }
};

TEST_F(BitlBeeCalls, AnAnswerAfterTheCallEndedSaysItIsOver) {
  ASSERT_STREQ(purple_core_get_ui(), "BitlBee");
  host().answer_requests(-1);
  for (const char *id : {"1", "2"}) {
    sim().console("ring carol");
    ASSERT_TRUE(host().run_until([&] { return host().texts("request").size() == (id[0] == '1' ? 1u : 2u); }));
    sim().console(std::string("callstatus ") + id + " MISSED");
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    // The missed call is told in the control channel, under the caller's name.
    EXPECT_TRUE(e2e::contains(host().texts("notify"), "info|Carol Singer|Missed call from Carol Singer|"))
        << host().dump_events();
    EXPECT_EQ(host().open_requests(), 1);  // the first one went when the second asked
  }
  host().clear_events();
  sim().clear_log();
  host::answer_open_actions(0);
  ASSERT_TRUE(host().run_until([&] { return host().open_requests() == 0; }));
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(host().texts("notify"), Texts{"info|Incoming Call|The call from Carol Singer is over|"});
  EXPECT_EQ(e2e::commands_but_pings(sim()), Texts{});
}

// Stop says once what happens (the transfer goes on in Skype), and the row
// then follows Skype to the end: nothing says the user cancelled it, and a
// completed transfer is complete in full, however far Skype counted.
TEST_F(TransfersTest, StopSaysOnceWhatHappensAndTheRowFollowsSkypeToItsEnd) {
  static double progress_at_completion = -1;
  static int handle;
  purple_signal_connect(purple_xfers_get_handle(), "file-recv-complete", &handle,
                        PURPLE_CALLBACK(+[](PurpleXfer *xfer, gpointer) {
                          progress_at_completion = purple_xfer_get_progress(xfer);
                        }),
                        nullptr);
  console("sendfile alice 4096 video.mp4");
  ASSERT_TRUE(xfer_event("add|alice|video.mp4|0"));
  console("xferstatus 1 TRANSFERRING");
  console("xferbytes 1 1024");
  ASSERT_TRUE(host().run_until([&] {
    return transfer("1") != nullptr && purple_xfer_get_bytes_sent(transfer("1")) == 1024;
  }));
  ASSERT_NE(purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, "alice", acct_), nullptr);
  e2e::settle(host());
  host().clear_events();
  purple_xfer_cancel_local(transfer("1"));  // the user's Stop
  // Skype's next report comes before the main loop turns.
  skype_handle_received_message(g_strdup("FILETRANSFER 1 BYTESTRANSFERRED 2048"));
  ASSERT_TRUE(host().run_until([&] {
    return transfer("1") != nullptr && purple_xfer_get_bytes_sent(transfer("1")) == 2048;
  })) << host().dump_events();
  // Complete, without a last count of the bytes.
  skype_handle_received_message(g_strdup("FILETRANSFER 1 STATUS COMPLETED"));
  ASSERT_TRUE(xfer_event("destroy|alice|video.mp4|" + std::to_string(PURPLE_XFER_STATUS_DONE)));
  purple_signals_disconnect_by_handle(&handle);

  EXPECT_EQ(host().texts("notify").size(), 1u) << host().dump_events();
  const Texts &written = host().texts("write");
  ASSERT_EQ(written.size(), 1u) << host().dump_events();
  EXPECT_NE(written[0].find(" complete"), std::string::npos) << written[0];
  EXPECT_DOUBLE_EQ(progress_at_completion, 1.0);
}

}  // namespace
