// SPDX-License-Identifier: GPL-2.0-or-later
// "FILETRANSFER" notifications: the first report of a transfer ("TYPE")
// creates its mirror, later reports update it.
#include "transfers/transfer_events.h"

#include "channel/contacts_parsing.h"
#include "channel/conversation_lines.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_requests.h"
#include "channel/skype_helpers.h"
#include "channel/notification.h"
#include "channel/plugin_id.h"

#include <connection.h>
#include <blist.h>
#include <eventloop.h>
#include <notify.h>
#include <signals.h>
#include <util.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

const char *word(const SkypeNotification &n, int index) {
  return index < n.part_count ? n.parts[index] : nullptr;
}

PurpleXfer *find_transfer(PurpleAccount *account, const char *id) {
  for (GList *item = purple_xfers_get_all(); item != nullptr; item = item->next) {
    auto *xfer = static_cast<PurpleXfer *>(item->data);
    if (purple_xfer_get_account(xfer) == account && skype_find_filetransfer(xfer, id) == 0)
      return xfer;
  }
  return nullptr;
}

void forget_transfer(PurpleAccount *account, const char *id);

// The mirror keeps the Skype id only while the transfer can still change;
// libpurple has no hook for its destruction, so the id goes when it ends.
void release_transfer_id(PurpleXfer *xfer) {
  if (xfer->data != nullptr)
    forget_transfer(purple_xfer_get_account(xfer), static_cast<const char *>(xfer->data));
  g_free(xfer->data);
  xfer->data = nullptr;
}

// Set while the plugin itself ends a transfer because Skype reported its
// end; any other cancel is the user's Stop.
bool ending_as_skype_reports = false;

void cancel_as_skype_reports(PurpleXfer *xfer, void (*cancel)(PurpleXfer *)) {
  ending_as_skype_reports = true;
  cancel(xfer);
  ending_as_skype_reports = false;
}

void on_cancel(PurpleXfer *xfer);

// The mirror the user is stopping, from libpurple's cancel signal to the
// mirror's cancel function (on_cancel): libpurple writes "You cancelled
// the transfer" into the conversation in between, which is not what
// happens (the transfer goes on in Skype), and is kept out of it.
PurpleXfer *being_stopped = nullptr;
bool stop_signals_connected = false;

void xfer_cancel_cb(PurpleXfer *xfer, gpointer) {
  const bool mirror = xfer->ops.cancel_recv == on_cancel || xfer->ops.cancel_send == on_cancel;
  if (mirror && !ending_as_skype_reports && xfer->data != nullptr) being_stopped = xfer;
}

gboolean writing_im_cb(PurpleAccount *account, const char *who, char **, PurpleConversation *,
                       PurpleMessageFlags flags, gpointer) {
  return being_stopped != nullptr && (flags & PURPLE_MESSAGE_SYSTEM) != 0 &&
         account == purple_xfer_get_account(being_stopped) &&
         g_strcmp0(who, purple_xfer_get_remote_user(being_stopped)) == 0;
}

void connect_stop_signals() {
  if (stop_signals_connected) return;
  stop_signals_connected = true;
  // Owned by the plugin, so that they go when it is unloaded.
  static int handle;
  void *owner = this_plugin != nullptr ? static_cast<void *>(this_plugin) : &handle;
  for (const char *signal : {"file-recv-cancel", "file-send-cancel"})
    purple_signal_connect(purple_xfers_get_handle(), signal, owner, PURPLE_CALLBACK(xfer_cancel_cb),
                          nullptr);
  purple_signal_connect(purple_conversations_get_handle(), "writing-im-msg", owner,
                        PURPLE_CALLBACK(writing_im_cb), nullptr);
}

// What the host's Accept, Deny, end and Stop of a mirror do.
void set_mirror_callbacks(PurpleXfer *xfer) {
  connect_stop_signals();
  purple_xfer_set_init_fnc(xfer, skype_accept_transfer);
  purple_xfer_set_request_denied_fnc(xfer, skype_decline_transfer);
  purple_xfer_set_end_fnc(xfer, release_transfer_id);
  purple_xfer_set_cancel_send_fnc(xfer, on_cancel);
  purple_xfer_set_cancel_recv_fnc(xfer, on_cancel);
}

std::size_t non_negative_size(const char *text) {
  const long value = skype_parse_long(text);
  return value > 0 ? static_cast<std::size_t>(value) : 0;
}

using PendingReports = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// What Skype reported of transfers that are not mirrored yet, a part of the
// account's session: it ends with the session, and so do the callbacks that
// would replay it.
struct SkypeTransfers {
  // A transfer UI may set up its side of a new transfer in a callback of
  // its own on the main loop (bitlbee does, and crashes on a progress
  // report that comes first). So what Skype reports about a new transfer in
  // the pass that creates it waits here, the transfer referenced, until a
  // zero-delay callback replays it in order.
  std::unordered_map<PurpleXfer *, PendingReports> new_transfers;
  // Transfers whose properties are being asked for, by Skype id: what Skype
  // reports about them meanwhile waits here, and goes to the new transfer.
  std::unordered_map<std::string, PendingReports> being_read;
  // Skype ids that get no mirror (any more): transfers whose mirror ended,
  // and those the plugin chose not to show. Their reports change nothing.
  std::unordered_set<std::string> not_mirrored;

  ~SkypeTransfers() {
    for (auto &entry : new_transfers) purple_xfer_unref(entry.first);
  }
};

namespace {

SkypeTransfers *transfers_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  return session != nullptr ? &session->transfers.make() : nullptr;
}

// Later reports of this transfer are not mirrored again.
void forget_transfer(PurpleAccount *account, const char *id) {
  if (auto *transfers = skype_session_find(&SkypeSession::transfers, skype_session_of_account(account)))
    transfers->not_mirrored.insert(id);
}

void not_mirrored(PurpleConnection *gc, const char *id) {
  if (SkypeTransfers *transfers = transfers_of(gc)) transfers->not_mirrored.insert(id);
}

void apply_property(PurpleXfer *xfer, PurpleAccount *account, std::string_view property,
                    const char *value);

bool account_connected(const PurpleAccount *account) {
  for (GList *item = purple_connections_get_all(); item != nullptr; item = item->next)
    if (purple_connection_get_account(static_cast<PurpleConnection *>(item->data)) == account)
      return true;
  return false;
}

// Runs only while the session lasts: after a logout the reports are
// dropped with it, as notifications that come after it are.
void replay_new_transfer_reports(PurpleConnection *gc, PurpleXfer *xfer) {
  SkypeTransfers *transfers = transfers_of(gc);
  auto entry = transfers->new_transfers.find(xfer);
  if (entry == transfers->new_transfers.end()) return;
  const PendingReports reports = std::move(entry->second);
  transfers->new_transfers.erase(entry);  // the reference is released below
  PurpleAccount *account = purple_xfer_get_account(xfer);
  for (const auto &[property, value] : reports) {
    // An ended transfer has let its id go: later reports would find
    // nothing, as when they come in passes of their own.
    if (xfer->data == nullptr) break;
    apply_property(xfer, account, property, value.c_str());
  }
  purple_xfer_unref(xfer);
}

// True when the report is held back for a transfer created in this pass.
bool hold_for_new_transfer(PurpleConnection *gc, PurpleXfer *xfer, const char *property,
                           const char *value) {
  SkypeTransfers *transfers = transfers_of(gc);
  if (transfers == nullptr) return false;
  auto entry = transfers->new_transfers.find(xfer);
  if (entry == transfers->new_transfers.end()) return false;
  entry->second.emplace_back(property, value);
  return true;
}

void hold_reports_of_new_transfer(PurpleConnection *gc, PurpleXfer *xfer, PendingReports earlier) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr) return;
  purple_xfer_ref(xfer);
  session->transfers.make().new_transfers.emplace(xfer, std::move(earlier));
  skype_session_later(*session, 0, [gc, xfer] { replay_new_transfer_reports(gc, xfer); });
}

// True when the report is held back for a transfer still being read.
bool hold_for_transfer_being_read(PurpleConnection *gc, const char *id, const char *property,
                                  const char *value) {
  SkypeTransfers *transfers = transfers_of(gc);
  if (transfers == nullptr) return false;
  auto entry = transfers->being_read.find(id);
  if (entry == transfers->being_read.end()) return false;
  if (value != nullptr) entry->second.emplace_back(property, value);
  return true;
}

// The host is bitlbee, whose transfer UI crashes on some transfers (see the callers).
bool host_is_bitlbee() { return skype_host_is_bitlbee(); }

// The file's name as the user sees it: never a path, never empty.
GCharPtr shown_file_name(const std::string &name) {
  GCharPtr shown(skype_file_name_shown(name));
  if (shown.get()[0] == '\0') shown.reset(g_strdup(_("unnamed file")));
  return shown;
}

// bitlbee offers every incoming transfer to the IRC client as a DCC that
// it serves from the bytes libpurple hands it; Skype keeps the bytes, so
// such a DCC would never deliver (and bitlbee crashed on the progress of a
// transfer from someone who is no buddy). There a file is left to Skype.
bool ui_can_host_incoming() { return !host_is_bitlbee(); }

// The sender as the buddy list names them: the alias of a buddy, otherwise
// the Skype name.
const char *sender_name(PurpleAccount *account, const char *partner) {
  PurpleBuddy *buddy = partner != nullptr ? purple_find_buddy(account, partner) : nullptr;
  const char *alias = buddy != nullptr ? purple_buddy_get_alias(buddy) : nullptr;
  return alias != nullptr && *alias != '\0' ? alias : partner;
}

// A file the host cannot show as a transfer: the user learns of it all the
// same, and Skype's window, where it is accepted, opens.
void tell_of_file(PurpleAccount *account, const char *partner, const char *file_name,
                  std::size_t size) {
  skype_request_quietly(purple_account_get_connection(account), "OPEN FILETRANSFER");
  GCharPtr offer(g_strdup_printf(_("%s wants to send you a file"), sender_name(account, partner)));
  GCharPtr size_text(purple_str_size_to_units(size));
  GCharPtr where(g_strdup_printf(_("%s (%s) can be accepted in Skype."), file_name,
                                 size_text.get()));
  purple_notify_info(purple_account_get_connection(account), _("File Transfer"), offer.get(),
                     where.get());
}

void create_transfer(PurpleConnection *gc, const char *id, const char *type,
                     const std::vector<std::string> &values, PendingReports earlier);
bool ui_mirrors_outgoing(const char *type);

// Asks for the transfer's partner, file and size, and its type when no
// "TYPE" report told it (`type` NULL: Skype announced the transfer by
// another report, which waits in `first`); the transfer is made when the
// answers are in. A logout meanwhile ends the questions and what was held
// for the transfer: the account gets no transfer.
void read_new_transfer(PurpleConnection *gc, const char *id, const char *type,
                       PendingReports first) {
  SkypeTransfers *transfers = transfers_of(gc);
  if (transfers == nullptr) return;
  const std::string prefix = std::string("GET FILETRANSFER ") + id + " ";
  transfers->being_read.emplace(id, std::move(first));
  std::vector<std::string> queries;
  if (type == nullptr) queries.push_back(prefix + "TYPE");
  for (const char *property : {"PARTNER_HANDLE", "FILENAME", "FILEPATH", "FILESIZE"})
    queries.push_back(prefix + property);
  skype_query_wave(
      gc, queries,
      [gc, transfer = std::string(id), type = std::string(type != nullptr ? type : ""),
       asked = type == nullptr](const std::vector<SkypeReply> &replies) {
        SkypeTransfers *answered = transfers_of(gc);
        if (answered == nullptr) return;
        auto entry = answered->being_read.find(transfer);
        PendingReports earlier;
        if (entry != answered->being_read.end()) {
          earlier = std::move(entry->second);
          answered->being_read.erase(entry);
        }
        const std::string kind = asked ? replies[0].value_or_empty() : type;
        if (kind.empty() || kind.find_first_of(" \t") != std::string::npos) {
          skype_debug_info("skype", "Dropping file transfer %s: Skype told no type\n", transfer.c_str());
          return not_mirrored(gc, transfer.c_str());
        }
        if (asked && !ui_mirrors_outgoing(kind.c_str())) {
          skype_debug_info("skype", "Outgoing transfer %s is not mirrored in this UI\n", transfer.c_str());
          return not_mirrored(gc, transfer.c_str());
        }
        std::vector<std::string> values;
        for (std::size_t i = asked ? 1 : 0; i < replies.size(); ++i)
          values.push_back(replies[i].value_or_empty());
        create_transfer(gc, transfer.c_str(), kind.c_str(), values, std::move(earlier));
      });
}

void create_transfer(PurpleConnection *gc, const char *id, const char *type,
                     const std::vector<std::string> &values, PendingReports earlier) {
  PurpleAccount *account = purple_connection_get_account(gc);
  const std::string &partner = values[0];
  // No such user can send or receive a file; the client may also have
  // refused the queries.
  if (!skype_is_skype_name(partner.c_str())) {
    skype_debug_info("skype", "Dropping file transfer %s: its partner is not a Skype name\n", id);
    return not_mirrored(gc, id);
  }
  const GCharPtr filename = shown_file_name(values[1]);
  const GCharPtr path(skype_strip_controls(values[2]));
  const std::size_t size = non_negative_size(values[3].c_str());
  const bool incoming = std::strcmp(type, "INCOMING") == 0;
  if (incoming && !ui_can_host_incoming()) {
    skype_debug_info("skype", "Transfer %s is not shown as a transfer in this UI; told, not mirrored\n",
                     id);
    tell_of_file(account, partner.c_str(), filename.get(), size);
    return not_mirrored(gc, id);
  }

  PurpleXfer *xfer =
      purple_xfer_new(account, incoming ? PURPLE_XFER_RECEIVE : PURPLE_XFER_SEND, partner.c_str());
  xfer->data = g_strdup(id);
  set_mirror_callbacks(xfer);

  skype_debug_info("skype", "Filename: '%s'\n", filename.get());
  purple_xfer_set_filename(xfer, filename.get());
  purple_xfer_set_local_filename(xfer, path.get()[0] == '\0' ? filename.get() : path.get());
  purple_xfer_set_size(xfer, size);
  purple_xfer_add(xfer);
  hold_reports_of_new_transfer(gc, xfer, std::move(earlier));
}

// A transfer UI may take a progress report as the sign that the transfer
// runs: bitlbee starts relaying the file then, and crashes when that comes
// before it has set up its side of a new transfer. So a transfer that has
// not started yet reports no progress.
void update_progress(PurpleXfer *xfer) {
  const PurpleXferStatusType status = purple_xfer_get_status(xfer);
  if (status == PURPLE_XFER_STATUS_UNKNOWN || status == PURPLE_XFER_STATUS_NOT_STARTED) return;
  purple_xfer_update_progress(xfer);
}

void mark_started(PurpleXfer *xfer) {
  skype_xfer_set_status(xfer, PURPLE_XFER_STATUS_STARTED);
  xfer->start_time = std::time(nullptr);
}

// "Mum wants to send you photo.jpg (2.00 KiB)", and where it is accepted.
GCharPtr offer_text(PurpleXfer *xfer) {
  const char *filename = purple_xfer_get_filename(xfer);
  const char *who = sender_name(purple_xfer_get_account(xfer), purple_xfer_get_remote_user(xfer));
  GCharPtr offer;
  if (filename == nullptr || *filename == '\0') {
    offer.reset(g_strdup_printf(_("%s wants to send you a file"), who));
  } else if (purple_xfer_get_size(xfer) == 0) {
    offer.reset(g_strdup_printf(_("%s wants to send you %s"), who, filename));
  } else {
    GCharPtr size(purple_str_size_to_units(purple_xfer_get_size(xfer)));
    offer.reset(g_strdup_printf(_("%s wants to send you %s (%s)"), who, filename, size.get()));
  }
  return GCharPtr(g_strdup_printf("%s\n%s", offer.get(), _("It can be accepted in Skype.")));
}

// Ends the mirror as failed: the transfer list shows it as a transfer the
// other side broke off (libpurple has no status of its own for a failure),
// and the error names Skype's reason. libpurple's own remote cancel would
// also say that the partner cancelled it, which is not what happened.
void end_as_failed(PurpleXfer *xfer, PurpleAccount *account, const char *reason_text) {
  purple_xfer_error(purple_xfer_get_type(xfer), account, xfer->who, reason_text);
  ending_as_skype_reports = true;
  skype_xfer_set_status(xfer, PURPLE_XFER_STATUS_CANCEL_REMOTE);
  ending_as_skype_reports = false;
  xfer->end_time = std::time(nullptr);
  release_transfer_id(xfer);
  PurpleXferUiOps *ui_ops = purple_xfer_get_ui_ops(xfer);
  if (ui_ops != nullptr && ui_ops->cancel_remote != nullptr) ui_ops->cancel_remote(xfer);
  xfer->bytes_remaining = 0;
  purple_xfer_unref(xfer);  // the reference it was created with, as a cancel drops it
}

void change_status(PurpleXfer *xfer, PurpleAccount *account, std::string_view status) {
  if (status == "NEW" || status == "WAITING_FOR_ACCEPT") {
    if (purple_xfer_get_type(xfer) == PURPLE_XFER_RECEIVE) {
      // Skype's own window lets the user accept it; the user did not ask
      // for the window, so its refusal is not told. The offer stands in the
      // conversation with the sender, opened for it.
      skype_request_quietly(purple_account_get_connection(account), "OPEN FILETRANSFER");
      skype_write_line(skype_dialog_with(account, purple_xfer_get_remote_user(xfer)), SkypeLine::Notice,
                       offer_text(xfer).get());
    }
    skype_xfer_set_status(xfer, PURPLE_XFER_STATUS_NOT_STARTED);
  } else if (status == "COMPLETED") {
    // All of it arrived, whether Skype said so byte by byte or not.
    purple_xfer_set_bytes_sent(xfer, purple_xfer_get_size(xfer));
    purple_xfer_set_completed(xfer, TRUE);
    // Ends the transfer as libpurple expects, releasing the reference it
    // was created with.
    purple_xfer_end(xfer);
  } else if (status == "CONNECTING" || status == "TRANSFERRING" ||
             status == "TRANSFERRING_OVER_RELAY") {
    mark_started(xfer);
  } else if (status == "CANCELLED") {
    cancel_as_skype_reports(xfer, purple_xfer_cancel_local);
  } else if (status == "FAILED") {
    // Skype names its reason first (FAILUREREASON), which ends the mirror;
    // a failure without one ends it here.
    end_as_failed(xfer, account, _("Skype reports that the transfer failed."));
  }
}

void report_failure(PurpleXfer *xfer, PurpleAccount *account, const char *reason) {
  if (std::strcmp(reason, "REMOTELY_CANCELLED") == 0) {
    cancel_as_skype_reports(xfer, purple_xfer_cancel_remote);
    update_progress(xfer);
    return;
  }
  GCharPtr text(skype_transfer_failure_text(reason, xfer->who));
  if (text && *text) end_as_failed(xfer, account, text.get());
}

// --- Stop -------------------------------------------------------------------

// Skype's API offers no way to stop a transfer: after the user's Stop it
// goes on in Skype. So the transfer list keeps showing it (as a new mirror
// of the same Skype transfer: libpurple cannot take a cancel back), and the
// user is told to cancel it in Skype's transfer window, which is opened.
struct MirrorCopy {
  PurpleAccount *account;
  PurpleXferType type;
  std::string id, who, filename, local_filename;
  std::size_t size, bytes_sent;
  time_t start_time;
  bool started;
};

bool ui_keeps_transfer_list() { return !host_is_bitlbee(); }

void tell_to_cancel_in_skype(PurpleAccount *account, const char *filename) {
  // The notice below says where to go: a window Skype did not open adds
  // nothing to tell.
  skype_request_quietly(purple_account_get_connection(account), "OPEN FILETRANSFER");
  GCharPtr primary(g_strdup_printf(_("The transfer of %s goes on in Skype"),
                                   filename != nullptr ? filename : ""));
  purple_notify_message(purple_account_get_connection(account), PURPLE_NOTIFY_MSG_INFO,
                        _("File Transfer"), primary.get(),
                        _("Skype does not let other programs stop a transfer. To stop it, "
                          "cancel it in Skype's transfer window."),
                        nullptr, nullptr);
}

// Runs only while the account's session lasts.
void mirror_again(const MirrorCopy &copy) {
  // What Skype reported meanwhile waited for the new mirror (see on_cancel).
  PurpleConnection *gc = purple_account_get_connection(copy.account);
  PendingReports meanwhile;
  if (SkypeTransfers *transfers = transfers_of(gc)) {
    auto held = transfers->being_read.find(copy.id);
    if (held != transfers->being_read.end()) {
      meanwhile = std::move(held->second);
      transfers->being_read.erase(held);
    }
  }
  if (find_transfer(copy.account, copy.id.c_str()) != nullptr) return;
  if (auto *transfers =
          skype_session_find(&SkypeSession::transfers, skype_session_of_account(copy.account)))
    transfers->not_mirrored.erase(copy.id);
  PurpleXfer *xfer = purple_xfer_new(copy.account, copy.type, copy.who.c_str());
  xfer->data = g_strdup(copy.id.c_str());
  set_mirror_callbacks(xfer);
  purple_xfer_set_filename(xfer, copy.filename.c_str());
  purple_xfer_set_local_filename(xfer, copy.local_filename.c_str());
  purple_xfer_set_size(xfer, copy.size);
  purple_xfer_add(xfer);
  purple_xfer_set_bytes_sent(xfer, copy.bytes_sent);
  if (copy.started) {
    skype_xfer_set_status(xfer, PURPLE_XFER_STATUS_STARTED);
    xfer->start_time = copy.start_time;
    purple_xfer_update_progress(xfer);
  } else {
    skype_xfer_set_status(xfer, PURPLE_XFER_STATUS_NOT_STARTED);
  }
  hold_reports_of_new_transfer(gc, xfer, std::move(meanwhile));
}

// Text libpurple holds, as a copy; NULL as the empty text.
std::string copy_of(const char *text) { return text != nullptr ? text : ""; }

void on_cancel(PurpleXfer *xfer) {
  if (being_stopped == xfer) being_stopped = nullptr;
  if (ending_as_skype_reports || xfer->data == nullptr ||
      !account_connected(purple_xfer_get_account(xfer))) {
    release_transfer_id(xfer);
    return;
  }
  skype_debug_info("skype", "Transfer %s stopped in the host; it goes on in Skype\n",
                   static_cast<const char *>(xfer->data));
  PurpleAccount *account = purple_xfer_get_account(xfer);
  tell_to_cancel_in_skype(account, purple_xfer_get_filename(xfer));
  SkypeSession *session = skype_session_of_account(account);
  if (!ui_keeps_transfer_list() || session == nullptr) {
    release_transfer_id(xfer);
    return;
  }
  MirrorCopy copy{account,
                  purple_xfer_get_type(xfer),
                  copy_of(static_cast<const char *>(xfer->data)),
                  copy_of(xfer->who),
                  copy_of(purple_xfer_get_filename(xfer)),
                  copy_of(purple_xfer_get_local_filename(xfer)),
                  purple_xfer_get_size(xfer),
                  purple_xfer_get_bytes_sent(xfer),
                  xfer->start_time,
                  xfer->start_time != 0};
  release_transfer_id(xfer);  // the new mirror takes the id over
  // Until it is there, what Skype reports of the transfer waits for it.
  session->transfers.make().being_read.emplace(copy.id, PendingReports{});
  // After libpurple has finished cancelling this one.
  skype_session_later(*session, 0, [copy = std::move(copy)] { mirror_again(copy); });
}

void apply_property(PurpleXfer *xfer, PurpleAccount *account, std::string_view property,
                    const char *value) {
  if (property == "FILENAME") {
    purple_xfer_set_filename(xfer, shown_file_name(value).get());
  } else if (property == "FILEPATH") {
    GCharPtr path(skype_strip_controls(value));
    if (path.get()[0] != '\0') purple_xfer_set_local_filename(xfer, path.get());
  } else if (property == "STATUS") {
    change_status(xfer, account, value);
    if (xfer->data != nullptr) update_progress(xfer);  // not once it has ended
  } else if (property == "STARTTIME") {
    xfer->start_time = skype_parse_long(value);
    update_progress(xfer);
  } else if (property == "BYTESTRANSFERRED") {
    purple_xfer_set_bytes_sent(xfer, non_negative_size(value));
    update_progress(xfer);
  } else if (property == "FILESIZE") {
    purple_xfer_set_size(xfer, non_negative_size(value));
  } else if (property == "FAILUREREASON") {
    report_failure(xfer, account, value);
  }
}

const char *signal_for(PurpleXferType type, PurpleXferStatusType status) {
  const bool send = type == PURPLE_XFER_SEND;
  if (!send && type != PURPLE_XFER_RECEIVE) return nullptr;
  switch (status) {
    case PURPLE_XFER_STATUS_ACCEPTED: return send ? "file-send-accept" : "file-recv-accept";
    case PURPLE_XFER_STATUS_STARTED: return send ? "file-send-start" : "file-recv-start";
    case PURPLE_XFER_STATUS_DONE: return send ? "file-send-complete" : "file-recv-complete";
    case PURPLE_XFER_STATUS_CANCEL_LOCAL:
    case PURPLE_XFER_STATUS_CANCEL_REMOTE: return send ? "file-send-cancel" : "file-recv-cancel";
    default: return nullptr;
  }
}

bool is_failure_report(const char *property, const char *value) {
  if (value == nullptr) return false;
  return std::strcmp(property, "FAILUREREASON") == 0 ||
         (std::strcmp(property, "STATUS") == 0 && std::strcmp(value, "FAILED") == 0);
}

// bitlbee's transfer UI knows only the outgoing transfers that it starts
// itself and crashes on any other one: there, a file that the user sends
// from Skype's own window is left to Skype.
bool ui_mirrors_outgoing(const char *type) {
  return std::strcmp(type, "INCOMING") == 0 || !host_is_bitlbee();
}

}  // namespace

void skype_handle_filetransfer_event(const SkypeNotification &n) {
  const char *id = word(n, 1);
  const char *property = word(n, 2);
  const char *value = word(n, 3);
  if (id == nullptr || property == nullptr) return;
  PurpleXfer *xfer = find_transfer(n.this_account, id);
  if (xfer == nullptr && hold_for_transfer_being_read(n.gc, id, property, value)) return;
  if (xfer == nullptr) {
    SkypeTransfers *transfers = transfers_of(n.gc);
    if (transfers == nullptr || value == nullptr) return;
    // One that ended (its mirror completed, failed or cancelled) stays as
    // it ended; one the plugin chose not to show stays unshown.
    if (transfers->not_mirrored.count(id) != 0) {
      if (is_failure_report(property, value))
        skype_debug_info("skype", "Transfer %s has no mirror (ended or never shown): %s %s ignored\n",
                         id, property, value);
      return;
    }
    if (std::strcmp(property, "TYPE") != 0) {
      // Skype may announce a transfer by any report first: its type is asked.
      skype_debug_info("skype", "Transfer %s first reported by its %s; asking for its type\n", id,
                       property);
      read_new_transfer(n.gc, id, nullptr, {{property, value}});
      return;
    }
    if (!ui_mirrors_outgoing(value)) {
      skype_debug_info("skype", "Outgoing transfer %s is not mirrored in this UI\n", id);
      not_mirrored(n.gc, id);
      return;
    }
    read_new_transfer(n.gc, id, value, {});
    return;
  }
  if (value == nullptr) return;
  if (hold_for_new_transfer(n.gc, xfer, property, value)) return;
  // Cancelling or ending drops libpurple's reference; this one keeps the
  // transfer alive until the handler is done with it.
  purple_xfer_ref(xfer);
  apply_property(xfer, n.this_account, property, value);
  purple_xfer_unref(xfer);
}

gint skype_find_filetransfer(gconstpointer xfer, gconstpointer id) {
  const auto *transfer = static_cast<const PurpleXfer *>(xfer);
  if (transfer == nullptr || transfer->data == nullptr || id == nullptr) return -1;
  return std::strcmp(static_cast<const char *>(transfer->data), static_cast<const char *>(id));
}

void skype_xfer_set_status(PurpleXfer *xfer, PurpleXferStatusType status) {
  if (xfer == nullptr) {
    g_return_if_fail_warning(nullptr, "skype_xfer_set_status", "xfer != NULL");
    return;
  }
  if (const char *signal = signal_for(purple_xfer_get_type(xfer), status))
    purple_signal_emit(purple_xfers_get_handle(), signal, xfer);
  xfer->status = status;
}

void skype_accept_transfer(PurpleXfer * /*xfer*/) {}
void skype_decline_transfer(PurpleXfer * /*xfer*/) {}

long skype_parse_long(const char *text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

gchar *skype_transfer_failure_text(const char *reason, const char *who) {
  if (reason == nullptr) return nullptr;
  struct Failure {
    const char *reason;
    const char *text;
  };
  static const Failure failures[] = {
      {"SENDER_NOT_AUTHORIZED", N_("Not Authorized")},
      {"FAILED_READ", N_("Read error")},
      {"FAILED_REMOTE_READ", N_("Read error")},
      {"FAILED_WRITE", N_("Write error")},
      {"FAILED_REMOTE_WRITE", N_("Write error")},
      {"REMOTE_OFFLINE_FOR_TOO_LONG", N_("Recipient Unavailable")},
  };
  for (const Failure &failure : failures)
    if (std::strcmp(failure.reason, reason) == 0) return g_strdup(_(failure.text));
  if (std::strcmp(reason, "REMOTE_DOES_NOT_SUPPORT_FT") == 0)
    return g_strdup_printf(_("Unable to send file to %s, user does not support file transfers"),
                           who != nullptr ? who : "");
  return nullptr;
}

void skype_send_file_from_blist(PurpleBlistNode *node, gpointer /*data*/) {
  PurpleBuddy *buddy =
      node != nullptr && PURPLE_BLIST_NODE_IS_BUDDY(node) ? PURPLE_BUDDY(node) : nullptr;
  if (buddy == nullptr || !purple_account_is_connected(purple_buddy_get_account(buddy)) ||
      !purple_presence_is_online(purple_buddy_get_presence(buddy)))
    return;
  const char *name = purple_buddy_get_name(buddy);
  if (!skype_is_valid_name(name)) return;
  // Skype opens its own file dialog; a refusal is told here.
  GCharPtr primary(g_strdup_printf(_("Could not send a file to %s"), name));
  skype_request_or_notify(purple_account_get_connection(purple_buddy_get_account(buddy)),
                          std::string("OPEN FILETRANSFER ") + name, _("File Transfer"), primary.get());
}
