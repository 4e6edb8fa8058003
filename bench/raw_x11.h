// SPDX-License-Identifier: GPL-2.0-or-later
// The floor for a command's round trip: two minimal X clients on the same
// display exchanging one ClientMessage each way, with nothing else between.
#pragma once

#include <memory>
#include <string>

namespace bench {

class RawX11Pair {
 public:
  // Opens two connections to the display; the second answers every
  // ClientMessage it gets from its own thread.
  explicit RawX11Pair(const std::string &display_name);
  ~RawX11Pair();
  RawX11Pair(const RawX11Pair &) = delete;
  RawX11Pair &operator=(const RawX11Pair &) = delete;

  // One message of `request_chunks` ClientMessages there and one answer of
  // `answer_chunks` back; blocks until the whole answer arrived. Every
  // event sent is read, so nothing piles up between round trips.
  void round_trip(int answer_chunks = 1, int request_chunks = 1);
  // `requests` such messages sent together, then every answer awaited: the
  // floor for a wave of queries.
  void wave_round_trip(int requests, int answer_chunks = 1, int request_chunks = 1);
  double mean_wave_seconds(int count, int requests, int answer_chunks = 1, int request_chunks = 1);
  // The mean of `count` round trips, in seconds.
  double mean_round_trip_seconds(int count, int answer_chunks = 1, int request_chunks = 1);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The floor for a command as the client answers it: a minimal X client that
// sends the client (the window of the display's _SKYPE_INSTANCE property)
// a numbered command in the API's own framing and waits for its answer,
// with nothing of the plugin or a host between. The client then answers
// this window until the plugin sends again, so use it only while nothing
// but answers is expected.
class RawSkypeClient {
 public:
  explicit RawSkypeClient(const std::string &display_name);
  ~RawSkypeClient();
  RawSkypeClient(const RawSkypeClient &) = delete;
  RawSkypeClient &operator=(const RawSkypeClient &) = delete;

  // Sends `command` under a number of its own and returns the answer's text
  // once it has arrived whole (without its number).
  std::string round_trip(const std::string &command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
