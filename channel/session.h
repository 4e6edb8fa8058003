// One session per logged-in account: everything that belongs to the account
// (its timers, the synchronisation under way, the questions it shows the
// user, the messages being read, joins and topic changes Skype has not
// confirmed yet, transfers not yet mirrored, texts waiting for their chat,
// icon fetches held back) lives in the session, which the connection keeps
// as its protocol data from login to logout and which ends with it: nothing
// of it acts on a later login. Process-wide stay the display connection,
// the active account and the own Skype name, the chat id counters, whether
// the client has avatars, the request numbering and the memory of handled
// messages (their conversations outlive a logout).
//
// Each layer keeps its own state as a part of the session, a type of its own
// derived from SkypeSessionPart: made on first use, destroyed when the
// session ends, the newest part first. Main thread only.
#pragma once

#include <account.h>
#include <connection.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct SkypeSessionPart {
  virtual ~SkypeSessionPart() = default;
};

struct SkypeSession {
  PurpleConnection *connection = nullptr;
  PurpleAccount *account = nullptr;
  // Each part with the address that identifies its type.
  std::vector<std::pair<const void *, std::unique_ptr<SkypeSessionPart>>> parts;
};

// The connection's session, made when it has none yet.
SkypeSession *skype_session_begin(PurpleConnection *gc);
// The connection's session, or NULL (none begun, or ended).
SkypeSession *skype_session_of(PurpleConnection *gc);
// The session of the account's connection, or NULL.
SkypeSession *skype_session_of_account(PurpleAccount *acct);
// Ends the connection's session: its parts are destroyed, newest first, and
// the connection keeps no protocol data. Nothing happens without a session.
void skype_session_end(PurpleConnection *gc);
// Every session that has begun and not ended, oldest first.
const std::vector<SkypeSession *> &skype_sessions();

template <typename Part>
const void *skype_session_part_key() {
  static const char key = 0;
  return &key;
}

// The session's part of this type, or NULL.
template <typename Part>
Part *skype_session_find_part(SkypeSession *session) {
  if (session == nullptr) return nullptr;
  for (auto &[key, part] : session->parts)
    if (key == skype_session_part_key<Part>()) return static_cast<Part *>(part.get());
  return nullptr;
}

// The session's part of this type, made (default-constructed) when missing.
template <typename Part>
Part &skype_session_part(SkypeSession &session) {
  if (Part *found = skype_session_find_part<Part>(&session)) return *found;
  session.parts.emplace_back(skype_session_part_key<Part>(), std::make_unique<Part>());
  return static_cast<Part &>(*session.parts.back().second);
}

// Runs `task` once on the main loop after `ms` milliseconds, unless the
// session ends first: then it never runs. The task may end the session.
void skype_session_later(SkypeSession &session, guint ms, std::function<void()> task);

// A main-loop timer that is removed when its holder is destroyed, for the
// parts' own timers. The callback must tell clear() or return FALSE, as
// purple_timeout_add's callbacks do.
class SkypeSessionTimer {
 public:
  SkypeSessionTimer() = default;
  SkypeSessionTimer(const SkypeSessionTimer &) = delete;
  SkypeSessionTimer &operator=(const SkypeSessionTimer &) = delete;
  ~SkypeSessionTimer() { stop(); }

  bool running() const { return source_ != 0; }
  void start(guint ms, GSourceFunc callback, gpointer data);
  // Removes the timer if it runs.
  void stop();
  // The timer has fired for the last time (its callback returns FALSE).
  void clear() { source_ = 0; }

 private:
  guint source_ = 0;
};
