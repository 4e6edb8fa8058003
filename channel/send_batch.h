// SPDX-License-Identifier: GPL-2.0-or-later
// Messages handed to the channel in one go.
#pragma once

// While one of these lives on a thread, the messages that thread hands to
// the channel are held, and when one ends, all that the thread holds goes
// out together, in order, in one write: a pass of the main loop that
// answers a wave of replies with new requests costs one system call, not
// one per request. An inner one's end sends the outer one's messages too,
// so a main loop run inside a callback still sends what its callbacks
// send. Each pass of the hand-off queue on the main loop holds its sends the
// same way (the transport sets the hand-off's pass hooks when it connects).
class SkypeSendBatch {
 public:
  SkypeSendBatch();
  ~SkypeSendBatch();
  SkypeSendBatch(const SkypeSendBatch &) = delete;
  SkypeSendBatch &operator=(const SkypeSendBatch &) = delete;
};
