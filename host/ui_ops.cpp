// SPDX-License-Identifier: GPL-2.0-or-later
// The UI op tables that only record: connections, conversations,
// notifications, the buddy list and file transfers.
#include "host/host_impl.h"

#include "channel/glib_ptr.h"

#include <blist.h>
#include <connection.h>
#include <conversation.h>
#include <ft.h>
#include <notify.h>

#include <string>
#include <utility>

namespace host {
namespace {

// --- connections ------------------------------------------------------------

const char *account_name(PurpleConnection *gc) {
  // The string belongs to the account, so callers must neither free it nor keep it.
  return purple_account_get_username(purple_connection_get_account(gc));
}

// Step 2 of 5 with the text "Connecting" is recorded as "2/5 Connecting"; a null text still leaves
// the space after the count.
void conn_progress(PurpleConnection *, const char *text, size_t step, size_t step_count) {
  record("progress", std::to_string(step) + "/" + std::to_string(step_count) + " " +
                         (text ? text : ""));
}

void conn_connected(PurpleConnection *gc) { record("connected", account_name(gc)); }

// The reconnect after an error is timed from here: a timer started at the
// error could fire before libpurple's own, which ends the connection, when
// the loop was held up for longer than the delay; the account would still
// be connected then, and no reconnect would follow.
void conn_disconnected(PurpleConnection *gc) {
  record("disconnected", account_name(gc));
  PurpleAccount *account = purple_connection_get_account(gc);
  // erase returns non-zero only if conn_report_reason marked this account, so an ordinary sign-off
  // schedules nothing. Taking the mark out here also keeps one error from causing a reconnect at a
  // later disconnect.
  if (host_state->reconnect_when_gone.erase(account) != 0) schedule_reconnect(account);
}

// libpurple has set wants_to_die by now; either way it will not reconnect.
void conn_report_reason(PurpleConnection *gc, PurpleConnectionError reason, const char *text) {
  const bool fatal = purple_connection_error_is_fatal(reason) || gc->wants_to_die;
  // The fields are the reason's number, the text and the fatal flag: a network error (reason 0)
  // with the text "Timed out" and wants_to_die unset gives "0|Timed out|0".
  record("conn_error", std::to_string(static_cast<int>(reason)) + "|" + (text ? text : "") + "|" +
                           (fatal ? "1" : "0"));
  // Only marks the account; the connection still exists here, and conn_disconnected acts on the
  // mark once it ends.
  if (!fatal) host_state->reconnect_when_gone.insert(purple_connection_get_account(gc));
}

// The entries are positional and must follow the order of the struct in libpurple's header. A null
// slot is an operation this UI does not offer.
PurpleConnectionUiOps connection_ops = {
    conn_progress, conn_connected, conn_disconnected, nullptr, nullptr, nullptr, nullptr,
    conn_report_reason, nullptr, nullptr, nullptr,
};

// --- conversations ----------------------------------------------------------

const char *conversation_type(PurpleConversation *conv) {
  // Anything other than a chat is reported as "im", not just instant messages proper.
  return purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT ? "chat" : "im";
}

void conv_create(PurpleConversation *conv) {
  record("conversation",
         join_fields({"create", conversation_type(conv), purple_conversation_get_name(conv)}));
}

void conv_destroy(PurpleConversation *conv) {
  record("conversation",
         join_fields({"destroy", conversation_type(conv), purple_conversation_get_name(conv)}));
}

// Gives the words in table order, whatever the bit order: system and send together become
// "send,system". Flags without a table entry are dropped, so the result can be empty.
std::string flag_words(PurpleMessageFlags flags) {
  std::string words;
  const std::pair<PurpleMessageFlags, const char *> kWords[] = {
      {PURPLE_MESSAGE_SEND, "send"}, {PURPLE_MESSAGE_RECV, "recv"},
      {PURPLE_MESSAGE_SYSTEM, "system"}, {PURPLE_MESSAGE_ERROR, "error"},
  };
  for (const auto &[flag, word] : kWords)
    if (flags & flag) words += words.empty() ? word : std::string(",") + word;
  return words;
}

// Instant and chat messages both end here (write_im and write_chat are unset).
void conv_write(PurpleConversation *conv, const char *name, const char *alias, const char *message,
                PurpleMessageFlags flags, time_t mtime) {
  // One message makes three records: "write" carries the sender's name, "shown" the alias in its
  // place, and "message" adds the flags and the time.
  record("write", join_fields({purple_conversation_get_name(conv), name, message}));
  record("shown", join_fields({purple_conversation_get_name(conv), alias, message}));
  // The temporary strings behind the c_str() calls live until the end of this full expression.
  // Moving the field list into a variable first would leave it with dangling pointers.
  record("message", join_fields({purple_conversation_get_name(conv), name, flag_words(flags).c_str(),
                                 std::to_string(mtime).c_str(), message}));
}

// The ignored last argument tells new arrivals from members already present, so both are recorded
// alike as "add".
void conv_chat_add_users(PurpleConversation *conv, GList *buddies, gboolean) {
  for (GList *item = buddies; item; item = item->next) {
    auto *buddy = static_cast<PurpleConvChatBuddy *>(item->data);
    record("chat", join_fields({"add", purple_conversation_get_name(conv),
                                purple_conv_chat_cb_get_name(buddy)}));
  }
}

void conv_chat_rename_user(PurpleConversation *conv, const char *old_name, const char *new_name,
                           const char *) {
  record("chat", join_fields({"rename", purple_conversation_get_name(conv), old_name, new_name}));
}

void conv_chat_remove_users(PurpleConversation *conv, GList *users) {
  // Here the list data are the names themselves, unlike the PurpleConvChatBuddy items of
  // conv_chat_add_users.
  for (GList *item = users; item; item = item->next)
    record("chat", join_fields({"remove", purple_conversation_get_name(conv),
                                static_cast<const char *>(item->data)}));
}

PurpleConversationUiOps conversation_ops = {
    conv_create, conv_destroy, nullptr, nullptr, conv_write, conv_chat_add_users,
    conv_chat_rename_user, conv_chat_remove_users, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// --- notifications ----------------------------------------------------------

const char *message_type(PurpleNotifyMsgType type) {
  switch (type) {
    case PURPLE_NOTIFY_MSG_ERROR: return "error";
    case PURPLE_NOTIFY_MSG_WARNING: return "warning";
    default: return "info";
  }
}

// Returning no handle: the message counts as seen and dismissed at once.
void *notify_message(PurpleNotifyMsgType type, const char *title, const char *primary,
                     const char *secondary) {
  record("notify", join_fields({message_type(type), title, primary, secondary}));
  return nullptr;
}

void *notify_formatted(const char *title, const char *primary, const char *secondary,
                       const char *text) {
  record("notify", join_fields({"formatted", title, primary, secondary, text}));
  return nullptr;
}

// Each row is itself a list of cells and makes one record. A null cell stays as an empty column,
// so "alice", null, "Oslo" becomes "alice||Oslo" and later columns keep their places.
void record_search_rows(PurpleNotifySearchResults *results) {
  for (GList *row = results->rows; row; row = row->next) {
    std::string columns;
    for (GList *column = static_cast<GList *>(row->data); column; column = column->next) {
      // Compares list nodes instead of testing whether columns is empty: with an empty first cell,
      // that test would lose the separator and shift the row.
      if (column != row->data) columns += '|';
      if (column->data) columns += static_cast<const char *>(column->data);
    }
    record("search_row", columns);
  }
}

// The results window stays open until libpurple closes it; the results are
// the UI's to free then.
void *notify_searchresults(PurpleConnection *gc, const char *title, const char *primary,
                           const char *secondary, PurpleNotifySearchResults *results,
                           gpointer user_data) {
  record("notify", join_fields({"searchresults", title, primary, secondary}));
  std::string columns;
  for (GList *item = results->columns; item; item = item->next) {
    if (item != results->columns) columns += '|';
    const char *column = static_cast<PurpleNotifySearchColumn *>(item->data)->title;
    columns += column ? column : "";
  }
  record("search_columns", columns);
  record_search_rows(results);
  // Kept for press_search_button, which hands gc and user_data back to the button's callback. A
  // newer search replaces an older one here, but the older results are still freed through their
  // own handle.
  host_state->search = {gc, results, user_data};
  // The results double as the window's handle, which is how notify_close knows what to free.
  return results;
}

void notify_searchresults_new_rows(PurpleConnection *, PurpleNotifySearchResults *results,
                                   void *) {
  // Records all rows the results hold at this point, so rows recorded earlier appear again if they
  // are still in the list.
  record_search_rows(results);
}

void *notify_userinfo(PurpleConnection *, const char *who, PurpleNotifyUserInfo *info) {
  // The text is newly allocated and GCharPtr frees it; "\n" puts line breaks between entries where
  // the default would be HTML ones.
  GCharPtr text(purple_notify_user_info_get_text_with_newline(info, "\n"));
  record("notify", join_fields({"userinfo", who, text.get(), ""}));
  return nullptr;
}

void *notify_uri(const char *uri) {
  record("notify", join_fields({"uri", uri, "", ""}));
  return nullptr;
}

void notify_close(PurpleNotifyType type, void *ui_handle) {
  // The other notifications return no handle, and the cast below is valid for search results only.
  if (type != PURPLE_NOTIFY_SEARCHRESULTS) return;
  // Forget the search before its results are freed, or press_search_button would walk freed
  // memory. The comparison keeps a newer search in place when an older window closes.
  if (host_state->search.results == ui_handle) host_state->search = {};
  purple_notify_searchresults_free(static_cast<PurpleNotifySearchResults *>(ui_handle));
}

PurpleNotifyUiOps notify_ops = {
    notify_message, nullptr, nullptr, notify_formatted, notify_searchresults,
    notify_searchresults_new_rows, notify_userinfo, notify_uri, notify_close,
    nullptr, nullptr, nullptr, nullptr,
};

// --- buddy list (additions and removals come from signals) -------------------

void blist_update(PurpleBuddyList *, PurpleBlistNode *node) {
  // Updates of groups, contacts and chats, or with no node, record nothing.
  if (node && PURPLE_BLIST_NODE_IS_BUDDY(node))
    record("blist", std::string("update ") + purple_buddy_get_name(PURPLE_BUDDY(node)));
}

void blist_request_add_buddy(PurpleAccount *, const char *username, const char *group,
                             const char *alias) {
  // Keeps a missing value apart from an empty one: user "bob", no group and an empty alias give
  // "request_add_buddy bob|(none)|".
  const auto shown = [](const char *text) { return text != nullptr ? text : "(none)"; };
  record("blist", std::string("request_add_buddy ") + (username ? username : "") + "|" +
                      shown(group) + "|" + shown(alias));
}

PurpleBlistUiOps blist_ops = {
    nullptr, nullptr, nullptr, blist_update, nullptr, nullptr, nullptr,
    blist_request_add_buddy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// --- file transfers ---------------------------------------------------------

void record_xfer(const char *what, PurpleXfer *xfer) {
  // The status is written as its enum number, read at the moment of the callback.
  record("xfer", join_fields({what, purple_xfer_get_remote_user(xfer), purple_xfer_get_filename(xfer),
                              std::to_string(purple_xfer_get_status(xfer)).c_str()}));
}

void xfer_new(PurpleXfer *xfer) { record_xfer("new", xfer); }
void xfer_destroy(PurpleXfer *xfer) { record_xfer("destroy", xfer); }
void xfer_add(PurpleXfer *xfer) { record_xfer("add", xfer); }
// The progress fraction is dropped, so successive updates can give identical records.
void xfer_update(PurpleXfer *xfer, double) { record_xfer("update", xfer); }
void xfer_cancel_local(PurpleXfer *xfer) { record_xfer("cancel_local", xfer); }
void xfer_cancel_remote(PurpleXfer *xfer) { record_xfer("cancel_remote", xfer); }

// With the read and write slots empty, libpurple does the file access itself.
PurpleXferUiOps xfer_ops = {
    xfer_new, xfer_destroy, xfer_add, xfer_update, xfer_cancel_local, xfer_cancel_remote,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Runs the callback of the first button of the given type on a row counted from 0. Returns false
// when no search is open, the row does not exist or no button has that type.
bool Host::press_search_button(int button_type, std::size_t row) {
  const SearchWindow &search = host_state->search;
  if (search.results == nullptr) return false;
  // g_list_nth_data gives null past the end of the list, which the next check turns into a
  // refusal.
  GList *columns = static_cast<GList *>(g_list_nth_data(search.results->rows, row));
  if (columns == nullptr) return false;
  for (GList *item = search.results->buttons; item; item = item->next) {
    auto *button = static_cast<PurpleNotifySearchButton *>(item->data);
    if (button->type != button_type) continue;
    button->callback(search.gc, columns, search.user_data);
    // Return at once: the callback may close the window, and notify_close then frees the results
    // together with the button list being walked.
    return true;
  }
  return false;
}

// libpurple keeps these pointers and does not copy the tables, so they must have static storage
// and outlive its use of them.
void install_ui_ops() {
  purple_connections_set_ui_ops(&connection_ops);
  purple_conversations_set_ui_ops(&conversation_ops);
  purple_notify_set_ui_ops(&notify_ops);
  purple_blist_set_ui_ops(&blist_ops);
  purple_xfers_set_ui_ops(&xfer_ops);
  install_request_ops();
}

}  // namespace host
