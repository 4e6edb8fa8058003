// SPDX-License-Identifier: GPL-2.0-or-later
// Waves: several requests on their way at once, with one completion.
#include "channel/skype_requests.h"

#include "channel/send_batch.h"

#include <memory>
#include <utility>

namespace {

struct Wave {
  std::vector<SkypeReply> replies;
  std::size_t left = 0;
  SkypeWaveHandler done;
};

void finish_if_complete(const std::shared_ptr<Wave> &wave) {
  if (wave->left != 0 || !wave->done) return;
  SkypeWaveHandler done = std::move(wave->done);
  done(wave->replies);
}

}  // namespace

void skype_request_wave(const void *owner, const std::vector<SkypeWaveCommand> &commands,
                        SkypeWaveHandler done) {
  if (commands.empty()) {
    // Still on a later turn of the main loop, like every completion, and
    // the owner's as well: cancelling its requests drops it.
    skype_request_later(owner, [done = std::move(done)](const SkypeReply &) { done({}); });
    return;
  }
  auto wave = std::make_shared<Wave>();
  wave->replies.resize(commands.size());
  wave->left = commands.size();
  wave->done = std::move(done);
  // Each handler holds the wave: cancelling the owner's requests frees it.
  SkypeSendBatch batch;  // the wave goes out in one write
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto handler = [wave, i](const SkypeReply &reply) {
      wave->replies[i] = reply;
      --wave->left;
      finish_if_complete(wave);
    };
    if (commands[i].query)
      skype_query(owner, commands[i].text, std::move(handler));
    else
      skype_request(owner, commands[i].text, std::move(handler));
  }
}

void skype_query_wave(const void *owner, const std::vector<std::string> &queries,
                      SkypeWaveHandler done) {
  std::vector<SkypeWaveCommand> commands;
  commands.reserve(queries.size());
  for (const std::string &query : queries) commands.push_back({query, true});
  skype_request_wave(owner, commands, std::move(done));
}
