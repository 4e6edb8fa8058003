// SPDX-License-Identifier: GPL-2.0-or-later
// Requests and account authorisations: recorded, then answered from the
// main loop as a user would answer them, or kept open.
#include "host/host_impl.h"

#include <account.h>
#include <request.h>

#include <cstdarg>

namespace host {

// Stands in for the user who would answer libpurple's dialogs. A prompt that can be answered
// becomes a heap-allocated PendingRequest, whose address is the UI handle libpurple gets back. The
// request_* functions fill it and choose the answer from the settings in host_state, show()
// records it and queues answer_cb() on the main loop, and that runs the plugin's callback and
// closes the request. The set host_state->open_requests owns the requests and tells which handles
// are still valid, so code that may hold an old pointer looks there before using it.
enum class RequestKind { Input, Choice, Action, Fields, File, Folder, Authorize };

// Created by the request_* functions, put into open_requests by show() and deleted only by
// forget().
struct PendingRequest {
  RequestKind kind;
  // Tells this request from a later one that the allocator placed at the same address.
  unsigned serial = 0;
  int answer = -1;    // action/choice index, or 0 = OK, 1 = Cancel; -1 = open
  std::string text;   // the input text or the chosen path
  // Indexed by button position, the same index that answer holds; an entry may be null.
  std::vector<GCallback> actions;
  std::vector<int> choice_values;
  GCallback ok_cb = nullptr;
  GCallback cancel_cb = nullptr;
  PurpleAccountRequestAuthorizationCb authorize_cb = nullptr;
  PurpleAccountRequestAuthorizationCb deny_cb = nullptr;
  void *user_data = nullptr;
  PurpleRequestFields *fields = nullptr;
  // Id of the queued idle call to answer_cb(), 0 when none is queued.
  guint answer_source = 0;
};

namespace {

// Authorize has no libpurple request type and would fall into the default, so callers handle that
// kind before they get here.
PurpleRequestType request_type(RequestKind kind) {
  switch (kind) {
    case RequestKind::Input: return PURPLE_REQUEST_INPUT;
    case RequestKind::Choice: return PURPLE_REQUEST_CHOICE;
    case RequestKind::Action: return PURPLE_REQUEST_ACTION;
    case RequestKind::Fields: return PURPLE_REQUEST_FIELDS;
    case RequestKind::File: return PURPLE_REQUEST_FILE;
    default: return PURPLE_REQUEST_FOLDER;
  }
}

// The set lookup must come first: it compares only the pointer's value, so a freed request is not
// dereferenced to read its serial.
bool is_open(PendingRequest *request, unsigned serial) {
  auto &open = host_state->open_requests;
  return open.count(request) && request->serial == serial;
}

// The single place where a request is freed. The queued idle call has to go first, or answer_cb()
// would later run on deleted memory.
void forget(PendingRequest *request) {
  if (request->answer_source) g_source_remove(request->answer_source);
  if (request->fields) purple_request_fields_destroy(request->fields);
  host_state->open_requests.erase(request);
  delete request;
}

// Calls the one callback that fits the answer. Nothing of the request is read after the callback
// returns, because the callback may have closed and freed it.
void give_answer(PendingRequest &request) {
  void *data = request.user_data;
  const bool ok = request.answer == 0;
  switch (request.kind) {
    case RequestKind::Action:
      // A button may come without a callback; pressing it then just closes the request in
      // answer_cb().
      if (GCallback cb = request.actions[request.answer])
        reinterpret_cast<PurpleRequestActionCb>(cb)(data, request.answer);
      break;
    case RequestKind::Choice:
      // The callback gets the value paired with the choice, not its position: with values 10 and
      // 20, answer 1 passes 20.
      if (request.ok_cb)
        reinterpret_cast<PurpleRequestChoiceCb>(request.ok_cb)(data,
                                                               request.choice_values[request.answer]);
      break;
    case RequestKind::Input:
      // An input request is answered only with 0 (see request_input), so there is no cancel case.
      if (request.ok_cb)
        reinterpret_cast<PurpleRequestInputCb>(request.ok_cb)(data, request.text.c_str());
      break;
    case RequestKind::Fields:
      if (GCallback cb = ok ? request.ok_cb : request.cancel_cb)
        reinterpret_cast<PurpleRequestFieldsCb>(cb)(data, request.fields);
      break;
    case RequestKind::File:
    case RequestKind::Folder:
      // Cancelling passes a null path instead of the prepared one.
      if (GCallback cb = ok ? request.ok_cb : request.cancel_cb)
        reinterpret_cast<PurpleRequestFileCb>(cb)(data, ok ? request.text.c_str() : nullptr);
      break;
    case RequestKind::Authorize:
      if (auto cb = ok ? request.authorize_cb : request.deny_cb) cb(data);
      break;
  }
}

// Idle callback that answers and closes one request. It returns FALSE on each path, so GLib runs
// it once per scheduling.
gboolean answer_cb(gpointer data) {
  auto *request = static_cast<PendingRequest *>(data);
  // GLib drops this source itself on return; with 0 stored here, forget() does not try to remove
  // it as well.
  request->answer_source = 0;
  // Copied because the request may be gone after the callback. If the callback closes request 7
  // and opens request 8 at the same address, the set lookup succeeds but serial 7 no longer
  // matches, so the new request is left alone.
  const unsigned serial = request->serial;
  give_answer(*request);
  // The callback may have closed the request itself.
  if (!is_open(request, serial)) return FALSE;
  // libpurple calls back into close_request(), which normally frees the request, hence the second
  // is_open() test.
  if (request->kind != RequestKind::Authorize) purple_request_close(request_type(request->kind), request);
  // libpurple forgets an answered authorisation without closing it.
  if (is_open(request, serial)) forget(request);
  return FALSE;
}

// Records the request as open; schedules its answer when it has one.
void *show(PendingRequest *request, const std::string &kind, const char *title,
           const char *primary, const char *secondary) {
  // Incremented before use, so the first request gets serial 1.
  static unsigned next_serial = 0;
  record("request", join_fields({kind.c_str(), title, primary, secondary}));
  request->serial = ++next_serial;
  host_state->open_requests.insert(request);
  // The answer waits for the main loop so that the caller receives its handle before any callback
  // runs.
  if (request->answer >= 0) request->answer_source = g_idle_add(answer_cb, request);
  return request;
}

// The OK/Cancel answer for requests that have only those two.
int ok_or_cancel() {
  // An index that fits neither button leaves the request open: 2 gives -1.
  const int answer = host_state->answer_index;
  return answer == 0 || answer == 1 ? answer : -1;
}

// Same idea for a variable number of buttons: index 2 is kept when there are three and becomes -1
// when there are two.
int index_below(std::size_t count) {
  const int answer = host_state->answer_index;
  return answer >= 0 && static_cast<std::size_t>(answer) < count ? answer : -1;
}

void *request_input(const char *title, const char *primary, const char *secondary,
                    const char *, gboolean, gboolean, gchar *, const char *ok_text, GCallback ok_cb,
                    const char *cancel_text, GCallback cancel_cb, PurpleAccount *, const char *,
                    PurpleConversation *, void *user_data) {
  auto *request = new PendingRequest{RequestKind::Input};
  request->ok_cb = ok_cb;
  request->cancel_cb = cancel_cb;
  request->user_data = user_data;
  // Input has its own switch and ignores answer_index; since the flag decides, an empty text is an
  // answer too.
  if (host_state->answer_input) {
    request->answer = 0;
    request->text = host_state->input_text;
  }
  // show() only queues the answer, so the input_buttons event is recorded ahead of whatever the
  // callback causes.
  void *handle = show(request, "input", title, primary, secondary);
  record("input_buttons", join_fields({ok_text, cancel_text}));
  return handle;
}

void *request_choice(const char *title, const char *primary, const char *secondary, int,
                     const char *, GCallback ok_cb, const char *, GCallback cancel_cb,
                     PurpleAccount *, const char *, PurpleConversation *, void *user_data,
                     va_list choices) {
  // The choices arrive as label and int pairs ended by a null label; only the values are kept, and
  // their number limits the answer index.
  auto *request = new PendingRequest{RequestKind::Choice};
  while (va_arg(choices, const char *) != nullptr) request->choice_values.push_back(va_arg(choices, int));
  request->ok_cb = ok_cb;
  request->cancel_cb = cancel_cb;
  request->user_data = user_data;
  request->answer = index_below(request->choice_values.size());
  return show(request, "choice", title, primary, secondary);
}

void *request_action(const char *title, const char *primary, const char *secondary,
                     int default_action, PurpleAccount *, const char *who, PurpleConversation *,
                     void *user_data, size_t action_count, va_list actions) {
  auto *request = new PendingRequest{RequestKind::Action};
  // The recorded text is default index, user, then the labels, for example "0|(none)|Yes|No".
  std::string buttons = std::to_string(default_action) + "|" + (who != nullptr ? who : "(none)");
  // The list has no end marker, so action_count must be exact. Each round takes a label and then
  // its callback; null callbacks are stored too, to keep positions equal to button indexes.
  for (size_t i = 0; i < action_count; ++i) {
    const char *label = va_arg(actions, const char *);
    buttons += std::string("|") + (label != nullptr ? label : "");
    request->actions.push_back(va_arg(actions, GCallback));
  }
  request->user_data = user_data;
  request->answer = index_below(action_count);
  void *handle = show(request, "action", title, primary, secondary);
  record("actions", buttons);
  return handle;
}

void *request_fields(const char *title, const char *primary, const char *secondary,
                     PurpleRequestFields *fields, const char *, GCallback ok_cb, const char *,
                     GCallback cancel_cb, PurpleAccount *, const char *, PurpleConversation *,
                     void *user_data) {
  auto *request = new PendingRequest{RequestKind::Fields};
  request->fields = fields;  // the UI's to destroy on close
  request->ok_cb = ok_cb;
  request->cancel_cb = cancel_cb;
  request->user_data = user_data;
  request->answer = ok_or_cancel();
  return show(request, "fields", title, primary, secondary);
}

// A file or folder choice: the answer is a path in the private user directory.
void *request_path(RequestKind kind, const char *title, const char *suggested, GCallback ok_cb,
                   GCallback cancel_cb, void *user_data) {
  auto *request = new PendingRequest{kind};
  request->ok_cb = ok_cb;
  request->cancel_cb = cancel_cb;
  request->user_data = user_data;
  request->answer = ok_or_cancel();
  request->text = host_state->user_dir;
  // Only the last part of the suggestion is used, so "/tmp/a.txt" becomes "<user_dir>/a.txt"; a
  // null or empty one becomes "<user_dir>/file". A folder request answers with user_dir itself.
  if (kind == RequestKind::File) {
    gchar *base = g_path_get_basename(suggested && *suggested ? suggested : "file");
    request->text += std::string("/") + base;
    g_free(base);
  }
  return show(request, kind == RequestKind::File ? "file" : "folder", title, suggested, "");
}

void *request_file(const char *title, const char *filename, gboolean, GCallback ok_cb,
                   GCallback cancel_cb, PurpleAccount *, const char *, PurpleConversation *,
                   void *user_data) {
  return request_path(RequestKind::File, title, filename, ok_cb, cancel_cb, user_data);
}

void *request_folder(const char *title, const char *dirname, GCallback ok_cb, GCallback cancel_cb,
                     PurpleAccount *, const char *, PurpleConversation *, void *user_data) {
  return request_path(RequestKind::Folder, title, dirname, ok_cb, cancel_cb, user_data);
}

// A handle that is no longer in the set is ignored, so closing twice does no harm.
void close_request(PurpleRequestType, void *ui_handle) {
  auto *request = static_cast<PendingRequest *>(ui_handle);
  if (host_state->open_requests.count(request)) forget(request);
}

// Filled by position: the order must follow PurpleRequestUiOps, where the folder function comes
// after the close function.
PurpleRequestUiOps request_ops = {
    request_input, request_choice, request_action, request_fields, request_file,
    close_request, request_folder, nullptr, nullptr, nullptr, nullptr,
};

// --- account requests --------------------------------------------------------

void account_notify_added(PurpleAccount *, const char *remote_user, const char *,
                          const char *alias, const char *message) {
  // Only recorded: there is no handle to return and nothing to answer.
  record("request", join_fields({"added", remote_user, alias, message}));
}

void account_request_add(PurpleAccount *, const char *remote_user, const char *,
                         const char *alias, const char *message) {
  record("request", join_fields({"add", remote_user, alias, message}));
}

// The remote user takes the title's place in the recorded text, giving
// "authorize|user|alias|message".
void *account_request_authorize(PurpleAccount *, const char *remote_user, const char *,
                                const char *alias, const char *message, gboolean,
                                PurpleAccountRequestAuthorizationCb authorize_cb,
                                PurpleAccountRequestAuthorizationCb deny_cb, void *user_data) {
  auto *request = new PendingRequest{RequestKind::Authorize};
  request->authorize_cb = authorize_cb;
  request->deny_cb = deny_cb;
  request->user_data = user_data;
  request->answer = ok_or_cancel();
  return show(request, "authorize", remote_user, alias != nullptr ? alias : "(none)", message);
}

// The type passed on is arbitrary, as close_request() does not look at it.
void account_close_request(void *ui_handle) {
  close_request(PURPLE_REQUEST_ACTION, ui_handle);
}

PurpleAccountUiOps account_ops = {
    account_notify_added, nullptr, account_request_add, account_request_authorize,
    account_close_request, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// libpurple keeps these pointers, so both tables have static storage.
void install_request_ops() {
  purple_request_set_ui_ops(&request_ops);
  purple_accounts_set_ui_ops(&account_ops);
}

void close_open_requests() {
  // Iterates over a copy, because closing a request erases it from the real set.
  const std::set<PendingRequest *> open = host_state->open_requests;
  for (PendingRequest *request : open) {
    // Closing an earlier request may have closed this one too; its pointer would then be dangling.
    if (!host_state->open_requests.count(request)) continue;
    // Authorisations are tracked by libpurple's account code, not its request code, so they need
    // their own close call.
    if (request->kind == RequestKind::Authorize)
      purple_account_request_close(request);
    else
      purple_request_close(request_type(request->kind), request);
    // Not known to libpurple (any more): ours alone to drop.
    if (host_state->open_requests.count(request)) forget(request);
  }
}

// Answers action requests that were left open, as if the user now pressed that button. Other
// kinds, requests with an answer already queued and those with too few buttons are passed over:
// index 2 skips a two-button request. Answers are only queued here, so the set does not change
// during the loop.
void answer_open_actions(int action_index) {
  for (PendingRequest *request : host_state->open_requests) {
    if (request->kind != RequestKind::Action || request->answer_source != 0 || action_index < 0 ||
        static_cast<std::size_t>(action_index) >= request->actions.size())
      continue;
    request->answer = action_index;
    request->answer_source = g_idle_add(answer_cb, request);
  }
}

}  // namespace host
