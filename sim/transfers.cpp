// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/transfers.h"

#include "sim/text_util.h"

#include <algorithm>

namespace sim {
namespace {

// Creates and changes FILETRANSFER objects in the state and returns the notification lines that
// describe each change; sending them is left to the caller. Both directions start in
// begin_transfer, which numbers the object and fills in its properties. The later console commands
// look the object up by id, check their arguments, store the new values and only then build the
// lines, because transfer_line reads what is stored at that moment. A refused command changes no
// transfer.
constexpr std::string_view kTransfer = "FILETRANSFER";

// The values console_transfer_status accepts, matched exactly and in upper case. The order carries
// no meaning: a transfer may go from any status to any other.
constexpr std::string_view kStatuses[] = {
    "NEW", "WAITING_FOR_ACCEPT", "CONNECTING", "TRANSFERRING", "TRANSFERRING_OVER_RELAY",
    "PAUSED", "REMOTELY_PAUSED", "CANCELLED", "COMPLETED", "FAILED",
};
constexpr std::string_view kFailureReasons[] = {
    "UNKNOWN", "SENDER_NOT_AUTHORIZED", "REMOTELY_CANCELLED", "FAILED_READ",
    "FAILED_REMOTE_READ", "FAILED_WRITE", "FAILED_REMOTE_WRITE", "REMOTE_DOES_NOT_SUPPORT_FT",
    "REMOTE_OFFLINE_FOR_TOO_LONG",
};

// For example "FILETRANSFER 1 STATUS NEW"; a property that was not set leaves the line ending in a
// space.
std::string transfer_line(const Object &xfer, std::string_view prop) {
  return std::string(kTransfer) + " " + xfer.id + " " + std::string(prop) + " " + xfer.get(prop);
}

// Digits only, so a sign or a space is refused. The text is stored as it is and not converted, so
// its length has no limit here.
bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A new transfer and the two notifications that announce it.
std::vector<std::string> begin_transfer(State &state, std::string_view type, std::string_view user,
                                        std::string_view file, std::string_view path,
                                        std::string_view size, std::string_view status) {
  ObjectTable &transfers = state.table(kTransfer);
  // The number is one above the largest in the table, so obtain() adds a new object here instead
  // of returning an existing one.
  Object &xfer = transfers.obtain(transfers.next_number());
  xfer.set("TYPE", std::string(type));
  xfer.set("PARTNER_HANDLE", std::string(user));
  xfer.set("FILENAME", std::string(file));
  xfer.set("FILEPATH", std::string(path));
  xfer.set("FILESIZE", std::string(size));
  xfer.set("BYTESTRANSFERRED", "0");
  xfer.set("FAILUREREASON", "UNKNOWN");
  xfer.set("STATUS", std::string(status));
  // TRANSFERS=STATUS_FIRST: a client that announces a transfer by its status alone.
  if (state.client["TRANSFERS"] == "STATUS_FIRST") return {transfer_line(xfer, "STATUS")};
  return {transfer_line(xfer, "TYPE"), transfer_line(xfer, "STATUS")};
}

// The transfer named by the first word of `args`, and the rest.
std::pair<Object *, std::string_view> transfer_and_rest(State &state, std::string_view args) {
  const auto [id, rest] = split_word(args);
  // find() adds no object, so an unknown or missing id gives a null pointer that each caller
  // checks before use. The rest is a view into `args`.
  return {state.table(kTransfer).find(id), rest};
}

ConsoleResult notifying(std::vector<std::string> notifications) {
  ConsoleResult result;
  result.notifications = std::move(notifications);
  return result;
}

}  // namespace

bool is_failure_reason(std::string_view reason) {
  return std::find(std::begin(kFailureReasons), std::end(kFailureReasons), reason) !=
         std::end(kFailureReasons);
}

Outcome open_filetransfer(State &state, std::string_view user) {
  Outcome out{"OPEN FILETRANSFER", {}};
  // Without a user only the reply is given and no transfer begins.
  if (user.empty()) return out;
  out.reply += " " + std::string(user);
  const std::string home = "/home/" + state.own_handle + "/";
  // Name, path and size are fixed sample values; no file is opened.
  out.notifications = begin_transfer(state, "OUTGOING", user, "holiday.jpg", home + "holiday.jpg",
                                     "48213", "WAITING_FOR_ACCEPT");
  return out;
}

ConsoleResult console_send_file(State &state, std::string_view args) {
  const auto [user, size_and_name] = split_word(args);
  // Only two words are split off, so the file name keeps its spaces: "bob 10 my file.txt" gives
  // the name "my file.txt".
  const auto [size, name] = split_word(size_and_name);
  if (user.empty() || !is_number(size) || name.empty())
    return console_refusal("usage: sendfile <user> <size> <file name...>");
  ConsoleResult result = notifying(begin_transfer(state, "INCOMING", user, name, "", size, "NEW"));
  // New objects go to the end of the table, so back() is the transfer just begun.
  result.output.push_back("transfer " + state.table(kTransfer).objects().back()->id + " offered");
  return result;
}

ConsoleResult console_transfer_status(State &state, std::string_view args) {
  const auto [xfer, status] = transfer_and_rest(state, args);
  if (!xfer) return console_refusal("no such transfer: " + std::string(split_word(args).first));
  // The whole rest is compared, so a second word or a trailing space is refused too.
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
    return console_refusal("usage: xferstatus <id> <STATUS> (NEW CONNECTING TRANSFERRING COMPLETED ...)");
  std::vector<std::string> notes;
  // With a FILESIZE of 48213 the lines are BYTESTRANSFERRED 48213, then STATUS COMPLETED. Other
  // statuses leave the byte count as it was.
  if (status == "COMPLETED") {
    xfer->set("BYTESTRANSFERRED", xfer->get("FILESIZE"));
    notes.push_back(transfer_line(*xfer, "BYTESTRANSFERRED"));
  }
  xfer->set("STATUS", std::string(status));
  notes.push_back(transfer_line(*xfer, "STATUS"));
  return notifying(std::move(notes));
}

ConsoleResult console_transfer_bytes(State &state, std::string_view args) {
  const auto [xfer, bytes] = transfer_and_rest(state, args);
  if (!xfer) return console_refusal("no such transfer: " + std::string(split_word(args).first));
  if (!is_number(bytes)) return console_refusal("usage: xferbytes <id> <bytes>");
  // STATUS stays unchanged, and the number is not compared with FILESIZE.
  xfer->set("BYTESTRANSFERRED", std::string(bytes));
  return notifying({transfer_line(*xfer, "BYTESTRANSFERRED")});
}

ConsoleResult console_fail_transfer(State &state, std::string_view args) {
  const auto [xfer, reason] = transfer_and_rest(state, args);
  if (!xfer) return console_refusal("no such transfer: " + std::string(split_word(args).first));
  if (!is_failure_reason(reason))
    return console_refusal("usage: failxfer <id> <REASON> (FAILED_READ REMOTELY_CANCELLED ...)");
  // Reason and status are set together here, whereas xferstatus with FAILED leaves the earlier
  // FAILUREREASON in place.
  xfer->set("FAILUREREASON", std::string(reason));
  xfer->set("STATUS", reason == "REMOTELY_CANCELLED" ? "CANCELLED" : "FAILED");
  return notifying({transfer_line(*xfer, "FAILUREREASON"), transfer_line(*xfer, "STATUS")});
}

}  // namespace sim
