// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/session.h"

#include "channel/threads.h"

#include <eventloop.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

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
  // One by one, in the order of the members: a state that ends may still
  // use one below it (a later task, a timer of the login).
  session->typing_streams.reset();
  session->transfers.reset();
  session->call_questions.reset();
  session->unread_messages.reset();
  session->messages_in_flight.reset();
  session->known_chats.reset();
  session->waiting_texts.reset();
  session->chats.reset();
  session->icon_fetches.reset();
  session->status_refusals.reset();
  session->removed_group.reset();
  session->authorizations.reset();
  session->buddy_sync.reset();
  session->login_timers.reset();
  session->later.reset();
  delete session;
}

const std::vector<SkypeSession *> &skype_sessions() { return all_sessions; }

void SkypeSessionTimer::start(guint ms, GSourceFunc callback, gpointer data) {
  stop();
  source_ = purple_timeout_add(ms, callback, data);
}

void SkypeSessionTimer::stop() {
  if (source_ != 0) purple_timeout_remove(source_);
  source_ = 0;
}

// The session's one-shot tasks. A task's timer gets the address of its
// entry, which lives here until the task runs or the session ends; the
// timers go with the tasks, so none fires on a freed entry.
struct SkypeLaterTasks {
  struct Task {
    SkypeLaterTasks *tasks;
    guint source;
    std::function<void()> run;
  };
  std::unordered_map<Task *, std::unique_ptr<Task>> waiting;

  ~SkypeLaterTasks() {
    for (auto &entry : waiting) purple_timeout_remove(entry.second->source);
  }
};

namespace {

gboolean run_later_task_cb(gpointer data) {
  auto *task = static_cast<SkypeLaterTasks::Task *>(data);
  SkypeLaterTasks &tasks = *task->tasks;
  const auto entry = tasks.waiting.find(task);
  std::function<void()> run = std::move(entry->second->run);
  tasks.waiting.erase(entry);
  run();  // may end the session and with it `tasks`
  return FALSE;
}

}  // namespace

void skype_session_later(SkypeSession &session, guint ms, std::function<void()> task) {
  SkypeLaterTasks &tasks = session.later.make();
  auto entry = std::make_unique<SkypeLaterTasks::Task>();
  SkypeLaterTasks::Task *key = entry.get();
  entry->tasks = &tasks;
  entry->run = std::move(task);
  tasks.waiting.emplace(key, std::move(entry));
  key->source = purple_timeout_add(ms, run_later_task_cb, key);
}
