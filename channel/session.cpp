#include "channel/session.h"

#include "channel/threads.h"

#include <algorithm>

namespace {

// The sessions themselves live in their connections; this only lists them.
// Never destroyed: hosts may close connections from their exit handlers.
std::vector<SkypeSession *> &all_sessions = *new std::vector<SkypeSession *>;

}  // namespace

SkypeSession *skype_session_begin(PurpleConnection *gc) {
  skype_assert_main_thread("skype_session_begin");
  if (gc == nullptr) return nullptr;
  if (SkypeSession *existing = skype_session_of(gc)) return existing;
  auto *session = new SkypeSession;
  session->connection = gc;
  session->account = purple_connection_get_account(gc);
  purple_connection_set_protocol_data(gc, session);
  all_sessions.push_back(session);
  return session;
}

SkypeSession *skype_session_of(PurpleConnection *gc) {
  if (gc == nullptr) return nullptr;
  auto *session = static_cast<SkypeSession *>(purple_connection_get_protocol_data(gc));
  // Only what was begun here counts: the protocol data is the session or nothing.
  return std::find(all_sessions.begin(), all_sessions.end(), session) != all_sessions.end()
             ? session
             : nullptr;
}

SkypeSession *skype_session_of_account(PurpleAccount *acct) {
  return acct != nullptr ? skype_session_of(purple_account_get_connection(acct)) : nullptr;
}

void skype_session_end(PurpleConnection *gc) {
  skype_assert_main_thread("skype_session_end");
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  all_sessions.erase(std::find(all_sessions.begin(), all_sessions.end(), session));
  purple_connection_set_protocol_data(gc, nullptr);
  // Newest first: a part may still use an older one while it ends.
  while (!session->parts.empty()) {
    std::unique_ptr<SkypeSessionPart> part = std::move(session->parts.back().second);
    session->parts.pop_back();
    part.reset();
  }
  delete session;
}

const std::vector<SkypeSession *> &skype_sessions() { return all_sessions; }
