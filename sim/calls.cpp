// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/calls.h"

#include "sim/text_util.h"

namespace sim {
namespace {

// Simulates calls as numbered CALL objects. Commands to the client place, answer and hang up
// calls, while the console functions act for the other side by ringing and by setting a status.
// New calls from either side go through new_call, and the id given there names the call in later
// steps. A placed call returns its STATUS line as the reply; later changes and incoming calls send
// that line as a notification.
constexpr std::string_view kCall = "CALL";
constexpr std::string_view kInvalidCall = "ERROR 11 Invalid call id";
constexpr std::string_view kNoTarget = "ERROR 34 Invalid number of targets";
constexpr std::string_view kUnknownAction = "ERROR 71 Invalid action";

std::string call_line(const Object &call, std::string_view prop) {
  return std::string(kCall) + " " + call.id + " " + std::string(prop) + " " + call.get(prop);
}

Object &new_call(State &state, std::string_view direction, std::string_view partner,
                 std::string_view status) {
  ObjectTable &calls = state.table(kCall);
  Object &call = calls.obtain(calls.next_number());
  // A leading plus marks a telephone number: "+123" dialled out gives OUTGOING_PSTN, a ring from
  // "bob" gives INCOMING_P2P. The empty test guards front(), which is undefined on an empty view.
  const bool telephone = !partner.empty() && partner.front() == '+';
  call.set("TYPE", std::string(direction) + (telephone ? "_PSTN" : "_P2P"));
  call.set("PARTNER_HANDLE", std::string(partner));
  call.set("STATUS", std::string(status));
  call.set("DURATION", "0");
  return call;
}

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool has_ended(const Object &call) {
  const std::string &status = call.get("STATUS");
  return status == "FINISHED" || status == "REFUSED" || status == "MISSED" || status == "FAILED";
}

}  // namespace

Outcome place_call(State &state, std::string_view target) {
  const std::string_view partner = split_word(target).first;
  // A target that differs from its own first word holds more than one word, so "bob alice" is
  // refused like an empty target.
  if (partner.empty() || partner != target) return Outcome{std::string(kNoTarget), {}};
  Object &call = new_call(state, "OUTGOING", partner, "ROUTING");
  return Outcome{call_line(call, "STATUS"), {}};
}

Outcome alter_call(State &state, std::string_view args) {
  const auto [id, action] = split_word(args);
  Object *call = state.table(kCall).find(id);
  if (!call) return Outcome{std::string(kInvalidCall), {}};
  if (action != "ANSWER" && action != "HANGUP") return Outcome{std::string(kUnknownAction), {}};
  // The reply repeats the command even for a call that has ended; only the missing notification
  // shows that nothing changed.
  Outcome out{"ALTER CALL " + call->id + " " + std::string(action), {}};
  if (has_ended(*call)) return out;  // too late: nothing changes
  if (action == "ANSWER") {
    call->set("STATUS", "INPROGRESS");
  } else {
    // Hanging up while the call still rings refuses it; from another status that has not ended,
    // such as ROUTING or INPROGRESS, the call becomes FINISHED.
    call->set("STATUS", call->get("STATUS") == "RINGING" ? "REFUSED" : "FINISHED");
  }
  out.notifications.push_back(call_line(*call, "STATUS"));
  return out;
}

ConsoleResult console_ring(State &state, std::string_view args) {
  const std::string_view user = split_word(args).first;
  ConsoleResult result;
  if (user.empty()) {
    result.ok = false;
    result.output.push_back("usage: ring <user>");
    return result;
  }
  Object &call = new_call(state, "INCOMING", user, "RINGING");
  result.output.push_back("call " + call.id + " rings");
  result.notifications.push_back(call_line(call, "STATUS"));
  return result;
}

ConsoleResult console_call_status(State &state, std::string_view args) {
  const auto [id, rest] = split_word(args);
  const auto [status, duration] = split_word(rest);
  ConsoleResult result;
  Object *call = state.table(kCall).find(id);
  // All tests come before the first change, so a bad line leaves the call as it was. The duration
  // is optional: "1 FINISHED" and "1 FINISHED 42" pass, "1 FINISHED 4x" does not.
  if (call == nullptr || status.empty() || duration.find(' ') != std::string_view::npos ||
      (!duration.empty() && !is_number(duration))) {
    result.ok = false;
    result.output.push_back(call == nullptr ? "no such call: " + std::string(id)
                                            : "usage: callstatus <id> <STATUS> [<duration in seconds>]");
    return result;
  }
  // The duration is stored before the status is announced, so it is in place when the STATUS
  // notification goes out. The duration itself is not announced.
  if (!duration.empty()) call->set("DURATION", std::string(duration));
  call->set("STATUS", std::string(status));
  result.notifications.push_back(call_line(*call, "STATUS"));
  return result;
}

}  // namespace sim
