// Login through the local Skype client, keep-alive and logout.
#include "protocol/login.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"
#include "channel/session.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "protocol/buddies.h"
#include "protocol/conversations.h"
#include "protocol/presence.h"
#include "protocol/updates.h"

#include <eventloop.h>

namespace {

// Plain data: set at start-up, read until the process ends.
SkypeLoginHooks login_hooks;

constexpr guint kLoginRetrySeconds = 10;
constexpr guint kBuddySyncDelayMs = 10;

constexpr const char *kProgressTexts[] = {
    N_("Connecting"), N_("Authorizing"), N_("Initializing"), N_("Hiding Skype"), N_("Connected"),
};
constexpr std::size_t kProgressSteps = G_N_ELEMENTS(kProgressTexts);

// Timers that a login leaves pending. They are kept with the connection and
// cancelled when it closes: hosts disconnect an account before they free it,
// so no timer ever fires with an account that is gone.
// The login's timers, a part of the account's session: they end with it.
struct PendingTimers : SkypeSessionPart {
  guint login_retry = 0;
  guint buddy_sync = 0;
  guint update_checks = 0;
  ~PendingTimers() override {
    if (login_retry != 0) purple_timeout_remove(login_retry);
    if (buddy_sync != 0) purple_timeout_remove(buddy_sync);
    if (update_checks != 0) purple_timeout_remove(update_checks);
  }
};

PendingTimers *pending_timers(PurpleConnection *gc) {
  return &skype_session_part<PendingTimers>(*skype_session_begin(gc));
}

// The end of the account's session: its timers, the synchronisation under
// way and everything else it holds.
void end_session(PurpleConnection *gc) { skype_session_end(gc); }

gboolean skype_set_buddies_cb(gpointer gc_pointer) {
  auto *gc = static_cast<PurpleConnection *>(gc_pointer);
  pending_timers(gc)->buddy_sync = 0;
  skype_set_buddies(purple_connection_get_account(gc));
  return FALSE;
}

gboolean automatic_update_checks_cb(gpointer gc_pointer) {
  auto *gc = static_cast<PurpleConnection *>(gc_pointer);
  pending_timers(gc)->update_checks = 0;
  skype_automatic_update_checks(gc);
  return FALSE;
}

}  // namespace

bool skype_buddy_sync_pending(PurpleConnection *gc) {
  const PendingTimers *timers = skype_session_find_part<PendingTimers>(skype_session_of(gc));
  return (timers != nullptr && timers->buddy_sync != 0) || skype_buddy_sync_active();
}

namespace {

bool account_setting(PurpleAccount *acct, const char *key) {
  return purple_account_get_bool(acct, key, TRUE);
}

void show_progress(PurpleConnection *gc, std::size_t step) {
  purple_connection_update_progress(gc, _(kProgressTexts[step]), step, kProgressSteps);
}

// Any reply at all counts as acceptance.
bool client_accepts(const char *command) {
  GCharPtr reply(skype_send_message("%s", command));
  return reply && reply.get()[0] != '\0';
}

// A client that let a query run out of time would only make every later
// step wait: the login ends at the first time-out.
bool client_still_answers(PurpleConnection *gc) {
  if (!skype_client_unresponsive()) return true;
  purple_connection_error(gc, _("Skype client not ready"));
  return false;
}

// No channel could be opened. Starts the client when auto-start is on and no
// Skype process of this user runs, and retries later; fails otherwise. The
// failure is never final: a client that is not running now may run later,
// and the host's reconnects bring the account back once it does.
void handle_no_channel(PurpleAccount *acct, PurpleConnection *gc) {
  if (account_setting(acct, "skype_autostart")) {
    skype_debug_info("skype", "Should I start Skype?\n");
    if (!is_skype_running()) {
      skype_debug_info("skype", "Yes, start Skype\n");
      GError *raw_error = nullptr;
      if (!exec_skype(&raw_error)) {
        // Retrying would only fail the same way, with the account left at
        // "Connecting"; the user has to hear why.
        GErrorPtr error(raw_error);
        GCharPtr reason(g_strdup_printf(_("Could not start Skype: %s"), error->message));
        purple_connection_error(gc, reason.get());
        return;
      }
      PendingTimers *timers = pending_timers(gc);
      if (timers->login_retry != 0) purple_timeout_remove(timers->login_retry);
      timers->login_retry = purple_timeout_add_seconds(kLoginRetrySeconds, skype_login_cb, acct);
      return;
    }
  }
  purple_connection_error(gc, _("Could not connect to Skype process\nSkype not running?"));
}

// The client serves one account at a time: the active account other than
// `acct`, or NULL when the client is free for it.
PurpleAccount *account_holding_client(PurpleAccount *acct) {
  PurpleAccount *active = skype_get_account(nullptr);
  return active != acct ? active : nullptr;
}

// A second account ends at once and touches nothing of the first: not the
// channel, not the active account, not the client's status. Waiting would
// not help, so the error is final.
void refuse_second_account(PurpleConnection *gc, PurpleAccount *holder) {
  skype_debug_info("skype", "Skype is in use by another account\n");
  GCharPtr reason(g_strdup_printf(
      _("Skype is already connected through the account %s. Only one account at a time can "
        "use the Skype client."),
      purple_account_get_username(holder)));
  gc->wants_to_die = TRUE;
  purple_connection_error(gc, reason.get());
}

}  // namespace

void skype_login_set_hooks(const SkypeLoginHooks &hooks) { login_hooks = hooks; }

void skype_login(PurpleAccount *acct) {
  skype_assert_main_thread("skype_login");
  if (acct == nullptr || purple_get_blist() == nullptr) return;
  if (PurpleAccount *holder = account_holding_client(acct)) {
    if (PurpleConnection *gc = purple_account_get_connection(acct))
      refuse_second_account(gc, holder);
    return;
  }
  skype_get_account(acct);
  PurpleConnection *gc = purple_account_get_connection(acct);
  if (gc == nullptr) return;
  skype_session_begin(gc);

  gc->flags = static_cast<PurpleConnectionFlags>(PURPLE_CONNECTION_NO_BGCOLOR |
                                                 PURPLE_CONNECTION_NO_FONTSIZE |
                                                 PURPLE_CONNECTION_NO_URLDESC |
                                                 PURPLE_CONNECTION_NO_IMAGES);
  show_progress(gc, 0);
  if (!skype_connect()) {
    handle_no_channel(acct, gc);
    return;
  }

  show_progress(gc, 1);
  if (!client_accepts("NAME Pidgin")) {
    purple_connection_error(gc, _("Skype client not ready"));
    return;
  }
  show_progress(gc, 2);
  if (!client_accepts("PROTOCOL 7")) {
    purple_connection_error(gc, _("Skype client not ready"));
    return;
  }
  show_progress(gc, 3);
  skype_silence(nullptr, nullptr);
  show_progress(gc, 4);

  skype_get_account_alias(acct);
  if (!client_still_answers(gc)) return;
  skype_reset_account_username_query();
  skype_get_account_username(acct);
  if (!client_still_answers(gc)) return;
  if (account_setting(acct, "skype_sync"))
    skype_set_login_status(purple_account_get_active_status(acct));
  // After login has returned, so the buddy list is filled from the main loop.
  pending_timers(gc)->buddy_sync = purple_timeout_add(kBuddySyncDelayMs, skype_set_buddies_cb, gc);
  skype_send_message_nowait("CREATE APPLICATION libpurple_typing");
  // Missed messages are asked for once the buddy list is in place.
  purple_connection_set_state(gc, PURPLE_CONNECTED);
  if (login_hooks.connected != nullptr) login_hooks.connected();
  pending_timers(gc)->update_checks = purple_timeout_add(0, automatic_update_checks_cb, gc);
}

gboolean skype_login_cb(gpointer acct) {
  auto *account = static_cast<PurpleAccount *>(acct);
  if (PurpleConnection *gc = purple_account_get_connection(account))
    pending_timers(gc)->login_retry = 0;
  skype_login(account);
  return FALSE;
}

void skype_close(PurpleConnection *gc) {
  skype_assert_main_thread("skype_close");
  skype_debug_info("skype", "logging out\n");
  PurpleAccount *acct = gc != nullptr ? purple_connection_get_account(gc) : nullptr;
  // A refused second account never had the client: everything below
  // belongs to the account that has it.
  if (acct != nullptr && account_holding_client(acct) != nullptr) return;
  // The host may free the account after this; the next login sets it again.
  skype_forget_account(acct);
  if (gc != nullptr) {
    end_session(gc);
    // No handler may run against this connection once the host frees it.
    skype_requests_cancel_owner(gc);
    skype_forget_waiting_texts(gc);
  }
  if (acct != nullptr && account_setting(acct, "skype_sync"))
    GCharPtr(skype_send_message("SET USERSTATUS OFFLINE"));
  skype_send_message_nowait("SET SILENT_MODE OFF");
  skype_disconnect();
  if (login_hooks.closed != nullptr) login_hooks.closed();
  if (acct == nullptr) return;
  GSList *buddies = purple_find_buddies(acct, nullptr);
  g_slist_foreach(buddies, skype_slist_remove_messages, nullptr);
  g_slist_free(buddies);
}

void skype_keepalive(PurpleConnection *gc) {
  if (gc == nullptr) return;
  if (!client_accepts("PING")) purple_connection_error(gc, _("Skype not responding"));
}

void skype_silence(PurplePlugin * /*plugin*/, gpointer /*data*/) {
  skype_send_message_nowait("SET SILENT_MODE ON");
  skype_send_message_nowait("MINIMIZE");
}

void skype_slist_remove_messages(gpointer buddy_pointer, gpointer /*unused*/) {
  auto *buddy = static_cast<PurpleBuddy *>(buddy_pointer);
  g_free(purple_buddy_get_protocol_data(buddy));
  purple_buddy_set_protocol_data(buddy, nullptr);
}
