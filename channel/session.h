// SPDX-License-Identifier: GPL-2.0-or-later
// One session per logged-in account: everything that belongs to the account
// (its timers, the synchronisation under way, the questions it shows the
// user, the messages being read, joins and topic changes Skype has not
// confirmed yet, transfers not yet mirrored, texts waiting for their chat,
// icon fetches held back, the typing streams) lives in the session, which
// the connection keeps as its protocol data from login to logout and which
// ends with it: nothing of it acts on a later login. Process-wide stay the
// display connection, the active account and the own Skype name, the chat id
// counters, whether the client has answered an avatar request, the request
// numbering and the memory of handled messages (their conversations outlive
// a logout).
//
// Each feature keeps its own state in a slot of the session, a type that
// the feature defines (only its own code sees inside): made on first use,
// destroyed when the session ends. Main thread only.
#pragma once

#include <account.h>
#include <connection.h>

#include <functional>

// A feature's state in the session. Its type may be incomplete where the
// session is declared: it is made, and its way of destruction recorded, by
// the code that defines it.
template <typename State>
class SkypeSessionSlot {
 public:
  SkypeSessionSlot() = default;
  SkypeSessionSlot(const SkypeSessionSlot &) = delete;
  SkypeSessionSlot &operator=(const SkypeSessionSlot &) = delete;
  ~SkypeSessionSlot() { reset(); }

  // The state, or NULL while none was made.
  State *get() const { return state_; }
  // The state, made (value-initialised) when missing.
  State &make() {
    if (state_ == nullptr) {
      state_ = new State();
      destroy_ = [](State *state) { delete state; };
    }
    return *state_;
  }
  void reset() {
    State *state = state_;
    state_ = nullptr;
    if (state != nullptr) destroy_(state);
  }

 private:
  State *state_ = nullptr;
  void (*destroy_)(State *) = nullptr;
};

// The API protocol the plugin asks for when it attaches.
inline constexpr unsigned kSkypeProtocol = 7;

// The features' states, each defined where it is used.
struct SkypeLaterTasks;        // channel/session.cpp: skype_session_later's tasks
struct SkypeLoginTimers;       // account/login.cpp
struct SkypeBuddySync;         // contacts/buddies.cpp: the synchronisation under way
struct SkypeAuthorizations;    // contacts/contact_events.cpp: open authorisation requests
struct SkypeIconFetches;       // contacts/icons.cpp: fetches held back
struct SkypeStatusRefusals;    // contacts/presence.cpp: refusals of the own status told
struct SkypeRemovedGroup;      // contacts/groups.cpp: the group libpurple removed in this turn
struct SkypeChats;             // conversations/chats.cpp: unconfirmed joins and topics
struct SkypeWaitingTexts;      // conversations/conversations.cpp: texts waiting for their chat
struct SkypeMessagesInFlight;  // conversations/message_events.cpp: messages being read
struct SkypeUnreadMessages;    // conversations/message_events.cpp: messages to read again
struct SkypeKnownChats;        // conversations/message_events.cpp: chats read in this session
struct SkypeCallQuestions;     // calls/call_events.cpp: open call questions, calls under way
struct SkypeTransfers;         // transfers/transfer_events.cpp: reports for new transfers
struct SkypeTypingStreams;     // conversations/typing.cpp: the typing stream to each contact

struct SkypeSession {
  PurpleConnection *connection = nullptr;
  PurpleAccount *account = nullptr;
  // The API protocol the client agreed to at the attach: the one asked for,
  // or a lower one that an older client speaks.
  unsigned protocol = kSkypeProtocol;

  // In the order they are destroyed at the session's end (skype_session_end).
  SkypeSessionSlot<SkypeTypingStreams> typing_streams;
  SkypeSessionSlot<SkypeTransfers> transfers;
  SkypeSessionSlot<SkypeCallQuestions> call_questions;
  SkypeSessionSlot<SkypeUnreadMessages> unread_messages;
  SkypeSessionSlot<SkypeMessagesInFlight> messages_in_flight;
  SkypeSessionSlot<SkypeKnownChats> known_chats;
  SkypeSessionSlot<SkypeWaitingTexts> waiting_texts;
  SkypeSessionSlot<SkypeChats> chats;
  SkypeSessionSlot<SkypeIconFetches> icon_fetches;
  SkypeSessionSlot<SkypeStatusRefusals> status_refusals;
  SkypeSessionSlot<SkypeRemovedGroup> removed_group;
  SkypeSessionSlot<SkypeAuthorizations> authorizations;
  SkypeSessionSlot<SkypeBuddySync> buddy_sync;
  SkypeSessionSlot<SkypeLoginTimers> login_timers;
  SkypeSessionSlot<SkypeLaterTasks> later;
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

// The state in this slot of the session, or NULL (no session, or no state
// made yet).
template <typename State>
State *skype_session_find(SkypeSessionSlot<State> SkypeSession::*slot, SkypeSession *session) {
  return session != nullptr ? (session->*slot).get() : nullptr;
}
