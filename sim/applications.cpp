// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/applications.h"

#include "sim/text_util.h"

#include <algorithm>
#include <cstdlib>

namespace sim {
namespace {

// Plays the client's and the contact's part in application streams: it opens streams, records the
// datagrams the plugin sends and builds notifications for those a contact sends. The STREAMS text
// of the application object holds the open streams; it is parsed into Stream values for each
// operation, and open_stream writes the list back. application_command picks connect or
// send_datagram and answers failures with error replies, while contact_datagram explains them in
// words. None of this creates the application, so it has to exist first.
struct Stream {
  std::string user;
  unsigned long number = 0;
};

std::vector<Stream> streams_of(const Object &application) {
  std::vector<Stream> streams;
  for (const std::string &entry : split_list(application.get("STREAMS"), " ")) {
    // The last colon separates the number, so a user name may contain colons itself: "live:bob:2"
    // gives user "live:bob" and number 2.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos) continue;
    streams.push_back({entry.substr(0, colon), std::strtoul(entry.c_str() + colon + 1, nullptr, 10)});
  }
  return streams;
}

std::string stream_name(const Stream &stream) {
  return stream.user + ":" + std::to_string(stream.number);
}

// The pointer leads into `streams` and is valid only while that vector lives unchanged. Callers
// that pass a temporary list therefore only test the result for null.
const Stream *stream_to(const std::vector<Stream> &streams, std::string_view user) {
  const auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const Stream &stream) { return stream.user == user; });
  return it == streams.end() ? nullptr : &*it;
}

// Opens a stream to `user` and gives the notification of the new stream list.
std::string open_stream(Object &application, std::string_view user) {
  std::vector<Stream> streams = streams_of(application);
  // The new number is one above the largest open one: "alice:1 bob:2" plus carol gives carol:3,
  // and an empty list starts at 1.
  unsigned long largest = 0;
  for (const Stream &stream : streams) largest = std::max(largest, stream.number);
  streams.push_back({std::string(user), largest + 1});
  std::vector<std::string> names;
  for (const Stream &stream : streams) names.push_back(stream_name(stream));
  application.set("STREAMS", join_list(names, " "));
  return std::string(kApplication) + " " + application.id + " STREAMS " + application.get("STREAMS");
}

// The user must be a known contact other than the own handle, with a status set that is not one of
// the three excluded here. "AWAY" counts as running.
bool runs_application(const State &state, std::string_view user) {
  const ObjectTable *users = state.find_table(kUser);
  const Object *contact = users ? users->find(user) : nullptr;
  if (!contact || user == state.own_handle) return false;
  const std::string &status = contact->get("ONLINESTATUS");
  return !status.empty() && status != "OFFLINE" && status != "UNKNOWN" && status != "SKYPEOUT";
}

Outcome answer(std::string_view reply) { return Outcome{std::string(reply), {}}; }

// The reply is the same whether or not a stream opens; only the notification shows a new one. An
// existing stream to the user is kept, so a repeated CONNECT adds no second.
Outcome connect(State &state, Object &application, std::string_view user, std::string reply) {
  if (user.empty() || user.find(' ') != std::string_view::npos) return answer(errors::kInvalidUser);
  Outcome out = answer(reply);
  // A contact without the application at its end never answers: no stream.
  if (runs_application(state, user) && !stream_to(streams_of(application), user))
    out.notifications.push_back(open_stream(application, user));
  return out;
}

Outcome send_datagram(State &state, const Object &application, std::string_view args) {
  const auto [target, text] = split_word(args);
  if (text.empty()) return answer(errors::kSyntax);
  const std::size_t colon = target.rfind(':');
  // Without a colon the whole target stands in as the user, and the test below refuses it.
  const std::string_view user = target.substr(0, std::min(colon, target.size()));
  const std::vector<Stream> streams = streams_of(application);
  const Stream *stream = stream_to(streams, user);
  // Comparing the rebuilt name with the target checks the number too: with "alice:1" open,
  // "alice:9" and "alice:01" are both refused.
  if (colon == std::string_view::npos || !stream || stream_name(*stream) != target)
    return answer(errors::kInvalidStream);
  ObjectTable &record = state.table(kDatagramRecord);
  // Each datagram gets an object with a number of its own, so a later one does not overwrite an
  // earlier one.
  Object &datagram = record.obtain(record.next_number());
  datagram.set("APPLICATION", application.id);
  datagram.set("STREAM", std::string(target));
  datagram.set("TEXT", std::string(text));
  return answer(std::string("ALTER APPLICATION ") + application.id + " DATAGRAM " + std::string(target));
}

}  // namespace

std::optional<Outcome> application_command(State &state, std::string_view command) {
  // "ALTER APPLICATION libpurple_typing CONNECT alice" is taken apart word by word, leaving
  // "alice" in action_args. `args` keeps everything after APPLICATION, so the CONNECT reply can
  // repeat the command.
  const auto [verb, rest] = split_word(command);
  const auto [object, args] = split_word(rest);
  if (verb != "ALTER" || object != kApplication) return std::nullopt;
  const auto [name, action_and_args] = split_word(args);
  const auto [action, action_args] = split_word(action_and_args);
  Object *application = state.table(kApplication).find(name);
  if (!application) return answer(errors::kUnknownApplication);
  if (action == "CONNECT")
    return connect(state, *application, action_args, "ALTER APPLICATION " + std::string(args));
  if (action == "DATAGRAM") return send_datagram(state, *application, action_args);
  return answer(errors::kInvalidProperty);
}

// Unlike connect, this does not look at the contact's status. The notifications keep their order:
// the new stream list, if any, comes before the datagram that uses the stream.
Delivery contact_datagram(State &state, std::string_view application_name, std::string_view user,
                          std::string_view text) {
  Object *application = state.table(kApplication).find(application_name);
  if (!application)
    return {"the plugin has not created the application " + std::string(application_name), {}};
  if (user.empty() || user == state.own_handle || text.empty())
    return {"a datagram needs a contact and a text", {}};
  Delivery delivery;
  // The contact connects first when no stream is open yet.
  if (!stream_to(streams_of(*application), user))
    delivery.notifications.push_back(open_stream(*application, user));
  // The list is read again because open_stream changes the STREAMS text, and the lookup below
  // needs the entry it may just have added.
  const std::vector<Stream> streams = streams_of(*application);
  delivery.notifications.push_back(std::string(kApplication) + " " + application->id + " DATAGRAM " +
                                   stream_name(*stream_to(streams, user)) + " " + std::string(text));
  return delivery;
}

std::vector<std::string> delivered_datagrams(const State &state) {
  std::vector<std::string> lines;
  // The table may be missing when nothing has been sent yet; the result is then empty.
  if (const ObjectTable *record = state.find_table(kDatagramRecord))
    for (const auto &datagram : record->objects())
      lines.push_back(datagram->get("STREAM") + " " + datagram->get("TEXT"));
  return lines;
}

}  // namespace sim
