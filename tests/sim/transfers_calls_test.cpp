// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated client's file transfers and calls, through its API session
// and its console.
#include "sim/console.h"
#include "sim/profile.h"
#include "sim/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Messages = std::vector<std::string>;

// Drives the simulated client from both sides and checks the exact messages that come back. API
// messages go through the session while console lines play the remote user and the network; both
// work on one State, so a call rung from the console can be answered through the session. gtest
// builds a new fixture for each test, which is why transfer and call numbers start at 1 again.
// Within a test, later lines rely on what earlier ones created.
class TransfersAndCalls : public ::testing::Test {
 protected:
  Messages send(const std::string &message) { return session.receive(message); }
  ConsoleResult run(const std::string &line) { return run_console_command(state, line); }

  // Must stay declared above the session: members are initialized in declaration order, and the
  // session is constructed from this state.
  State state = parse_profile("[profile]\nhandle=me\n[user:alice]\nONLINESTATUS=ONLINE\n");
  ApiSession session{state};
};

TEST_F(TransfersAndCalls, AnIncomingFileRunsItsCourse) {
  struct Step {
    const char *line;
    Messages notifications;
  };
  // The rows share one state, and each sendfile takes the next transfer number. Transfer 1 has
  // 2048 bytes: after 1024 are reported, COMPLETED first raises the count to 2048, then changes
  // the status. A failure sends its reason before the status, and REMOTELY_CANCELLED ends as
  // CANCELLED where FAILED_WRITE ends as FAILED.
  const Step steps[] = {
      {"sendfile alice 2048 notes for you.txt",
       {"FILETRANSFER 1 TYPE INCOMING", "FILETRANSFER 1 STATUS NEW"}},
      {"xferstatus 1 TRANSFERRING", {"FILETRANSFER 1 STATUS TRANSFERRING"}},
      {"xferbytes 1 1024", {"FILETRANSFER 1 BYTESTRANSFERRED 1024"}},
      {"xferstatus 1 COMPLETED",
       {"FILETRANSFER 1 BYTESTRANSFERRED 2048", "FILETRANSFER 1 STATUS COMPLETED"}},
      {"sendfile alice 10 b.bin", {"FILETRANSFER 2 TYPE INCOMING", "FILETRANSFER 2 STATUS NEW"}},
      {"failxfer 2 FAILED_WRITE",
       {"FILETRANSFER 2 FAILUREREASON FAILED_WRITE", "FILETRANSFER 2 STATUS FAILED"}},
      {"sendfile alice 10 c.bin", {"FILETRANSFER 3 TYPE INCOMING", "FILETRANSFER 3 STATUS NEW"}},
      {"failxfer 3 REMOTELY_CANCELLED",
       {"FILETRANSFER 3 FAILUREREASON REMOTELY_CANCELLED", "FILETRANSFER 3 STATUS CANCELLED"}},
  };
  for (const Step &step : steps) {
    const ConsoleResult result = run(step.line);
    EXPECT_TRUE(result.ok) << step.line;
    EXPECT_EQ(result.notifications, step.notifications) << step.line;
  }
  // The tag before a command returns before its reply. The file name keeps its spaces, as sendfile
  // takes the rest of the line after the size.
  EXPECT_EQ(send("#1 GET FILETRANSFER 1 FILENAME"), Messages{"#1 FILETRANSFER 1 FILENAME notes for you.txt"});
  EXPECT_EQ(send("#2 GET FILETRANSFER 1 FILEPATH"), Messages{"#2 FILETRANSFER 1 FILEPATH "});
  EXPECT_EQ(send("#3 GET FILETRANSFER 1 PARTNER_HANDLE"), Messages{"#3 FILETRANSFER 1 PARTNER_HANDLE alice"});
  EXPECT_EQ(send("#4 GET FILETRANSFER 9 FILENAME"), Messages{"#4 ERROR 7 GET: invalid WHAT"});

  for (const char *wrong : {"sendfile alice many x", "sendfile alice 5", "xferstatus 9 COMPLETED",
                            "xferstatus 1 DONE", "xferbytes 1 -3", "failxfer 1 BROKEN"}) {
    const ConsoleResult result = run(wrong);
    EXPECT_FALSE(result.ok) << wrong;
    EXPECT_TRUE(result.notifications.empty()) << wrong;
  }
}

TEST_F(TransfersAndCalls, OpeningTheFileWindowForAUserStartsAnOutgoingTransfer) {
  EXPECT_EQ(send("OPEN FILETRANSFER"), Messages{"OPEN FILETRANSFER"});
  // This transfer gets number 1, so the bare OPEN above created none. The parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(send("OPEN FILETRANSFER alice"),
            (Messages{"OPEN FILETRANSFER alice", "FILETRANSFER 1 TYPE OUTGOING",
                      "FILETRANSFER 1 STATUS WAITING_FOR_ACCEPT"}));
  EXPECT_EQ(send("GET FILETRANSFER 1 FILEPATH"), Messages{"FILETRANSFER 1 FILEPATH /home/me/holiday.jpg"});
}

TEST_F(TransfersAndCalls, CallsRingAndAreAnsweredOrHungUp) {
  const ConsoleResult ring = run("ring alice");
  ASSERT_TRUE(ring.ok);
  EXPECT_EQ(ring.notifications, Messages{"CALL 1 STATUS RINGING"});
  EXPECT_EQ(send("#1 GET CALL 1 TYPE"), Messages{"#1 CALL 1 TYPE INCOMING_P2P"});
  EXPECT_EQ(send("#2 GET CALL 1 PARTNER_HANDLE"), Messages{"#2 CALL 1 PARTNER_HANDLE alice"});
  EXPECT_EQ(send("#3 ALTER CALL 1 ANSWER"), (Messages{"#3 ALTER CALL 1 ANSWER", "CALL 1 STATUS INPROGRESS"}));
  // Hanging up an answered call gives FINISHED; call 2 below is still ringing when it is hung up
  // and gives REFUSED.
  EXPECT_EQ(send("ALTER CALL 1 HANGUP"), (Messages{"ALTER CALL 1 HANGUP", "CALL 1 STATUS FINISHED"}));
  // Too late: the call has ended.
  EXPECT_EQ(send("ALTER CALL 1 ANSWER"), Messages{"ALTER CALL 1 ANSWER"});

  ASSERT_TRUE(run("ring +4420").ok);
  EXPECT_EQ(send("GET CALL 2 TYPE"), Messages{"CALL 2 TYPE INCOMING_PSTN"});
  EXPECT_EQ(send("ALTER CALL 2 HANGUP"), (Messages{"ALTER CALL 2 HANGUP", "CALL 2 STATUS REFUSED"}));

  EXPECT_EQ(send("CALL +15550100"), Messages{"CALL 3 STATUS ROUTING"});
  EXPECT_EQ(send("GET CALL 3 TYPE"), Messages{"CALL 3 TYPE OUTGOING_PSTN"});
  for (const char *wrong : {"CALL", "ALTER CALL 9 ANSWER", "ALTER CALL 3 JUGGLE"})
    EXPECT_EQ(send(wrong).size(), 1u) << wrong;
  // A backward search from position 0 can match only at the start, so 0 means that the reply
  // begins with ERROR.
  EXPECT_EQ(send("CALL")[0].rfind("ERROR", 0), 0u);
  EXPECT_FALSE(run("ring").ok);
}

// A call's length is its DURATION in seconds, which a status change from
// the console may set.
TEST_F(TransfersAndCalls, AStatusFromTheConsoleMayCarryTheCallsDuration) {
  ASSERT_TRUE(run("ring alice").ok);
  EXPECT_EQ(send("GET CALL 1 DURATION"), Messages{"CALL 1 DURATION 0"});
  // The last word sets the duration without a notification of its own, so it takes a GET to see
  // it.
  const ConsoleResult finished = run("callstatus 1 FINISHED 75");
  ASSERT_TRUE(finished.ok);
  EXPECT_EQ(finished.notifications, Messages{"CALL 1 STATUS FINISHED"});
  EXPECT_EQ(send("GET CALL 1 DURATION"), Messages{"CALL 1 DURATION 75"});
  for (const char *wrong : {"callstatus 1 FINISHED soon", "callstatus 1 FINISHED 7 5"})
    EXPECT_FALSE(run(wrong).ok) << wrong;
  // Still 75: "7 5" was refused as a whole, without storing its 7.
  EXPECT_EQ(send("GET CALL 1 DURATION"), Messages{"CALL 1 DURATION 75"});
}

}  // namespace
}  // namespace sim
