// SPDX-License-Identifier: GPL-2.0-or-later
// Login through the local Skype client, keep-alive and logout.
#include "account/login.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/notification.h"
#include "channel/identity.h"
#include "channel/refusals.h"
#include "channel/skype_messaging_x11.h"
#include "channel/session.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "contacts/buddies.h"
#include "contacts/presence.h"
#include "conversations/typing.h"
#include "account/updates.h"
#include "conversations/typing.h"

#include <eventloop.h>

#include <charconv>
#include <string>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// After starting the client: how often its window is looked for, and how
// long before the login is tried again from the start.
constexpr guint kClientWindowPollMs = 250;
constexpr gint64 kLoginRetrySeconds = 10;
constexpr guint kBuddySyncDelayMs = 10;
// How long Skype may take to answer "NAME" before the login tells the user
// that Skype waits for them: a client that knows the program answers at once.
constexpr guint kAllowPromptDelayMs = 1000;

constexpr const char *kProgressTexts[] = {
    N_("Connecting"), N_("Authorizing"), N_("Initializing"), N_("Hiding Skype"), N_("Connected"),
};
constexpr std::size_t kProgressSteps = G_N_ELEMENTS(kProgressTexts);

}  // namespace

// The login's timers, a part of the account's session: they end with it,
// when the connection closes. Hosts disconnect an account before they free
// it, so no timer ever fires with an account that is gone.
struct SkypeLoginTimers {
  guint login_retry = 0;
  gint64 retry_at = 0;  // monotonic time of the whole login's retry
  guint buddy_sync = 0;
  guint update_checks = 0;
  guint allow_prompt = 0;
  // "NAME" is on its way and Skype has not answered it: Skype may be asking
  // its user whether to let the program in.
  bool waiting_for_name = false;
  ~SkypeLoginTimers() {
    if (allow_prompt != 0) purple_timeout_remove(allow_prompt);
    if (login_retry != 0) purple_timeout_remove(login_retry);
    if (buddy_sync != 0) purple_timeout_remove(buddy_sync);
    if (update_checks != 0) purple_timeout_remove(update_checks);
  }
};

namespace {

SkypeLoginTimers *pending_timers(PurpleConnection *gc) {
  return &skype_session_begin(gc)->login_timers.make();
}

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
  const SkypeLoginTimers *timers = skype_session_find(&SkypeSession::login_timers, skype_session_of(gc));
  return (timers != nullptr && timers->buddy_sync != 0) || skype_buddy_sync_active();
}

namespace {

bool account_setting(PurpleAccount *acct, const char *key) {
  return purple_account_get_bool(acct, key, TRUE);
}

void show_progress(PurpleConnection *gc, std::size_t step) {
  purple_connection_update_progress(gc, _(kProgressTexts[step]), step, kProgressSteps);
}

// Any answer at all (not a refusal) counts as acceptance.
bool accepted(const SkypeReply &reply) { return reply.ok() && !reply.value.empty(); }

void client_not_ready(PurpleConnection *gc) {
  purple_connection_error(gc, _("Skype client not ready"));
}

// An attach request without an accepting answer: the client refused it,
// let it run out of time, or went away.
void attach_failed(PurpleConnection *gc, const SkypeReply &reply) {
  if (reply.outcome == SkypeOutcome::ClientLost)
    purple_connection_error(gc, _("Skype program closed"));
  else
    client_not_ready(gc);
}

// The login's last steps, once the client told who the user is.
void finish_login(PurpleConnection *gc) {
  PurpleAccount *acct = purple_connection_get_account(gc);
  if (account_setting(acct, "skype_sync"))
    skype_set_login_status(gc, purple_account_get_active_status(acct));
  // From the main loop, after this step.
  pending_timers(gc)->buddy_sync = purple_timeout_add(kBuddySyncDelayMs, skype_set_buddies_cb, gc);
  if (skype_typing_available(gc)) skype_request_quietly(gc, "CREATE APPLICATION libpurple_typing");
  skype_forget_saved_typing_streams(acct);
  // Missed messages are asked for once the buddy list is in place.
  purple_connection_set_state(gc, PURPLE_CONNECTED);
  pending_timers(gc)->update_checks = purple_timeout_add(0, automatic_update_checks_cb, gc);
}

// The account's alias and the own Skype name, asked together. A client that
// let either run out of time would only make every later step wait: the
// login ends there.
void learn_identity(PurpleConnection *gc) {
  skype_reset_account_username_query();
  // The name is asked at every login: the client may have another user now.
  std::vector<SkypeWaveCommand> questions = {{"GET PROFILE FULLNAME", false},
                                             {"GET CURRENTUSERHANDLE", false}};
  skype_note_account_username_asked();
  skype_request_wave(gc, questions, [gc](const std::vector<SkypeReply> &replies) {
    PurpleAccount *acct = purple_connection_get_account(gc);
    // Taken first: an unanswered name is then not asked for again.
    skype_take_account_username(replies[1]);
    if (!skype_account_is_client_user(acct)) return;
    for (const SkypeReply &reply : replies)
      if (reply.outcome == SkypeOutcome::TimedOut) return client_not_ready(gc);
    skype_take_account_alias(acct, replies[0]);
    finish_login(gc);
  });
}

// Skype's refusal when the user told it not to let this program in.
constexpr unsigned kAccessDenied = 68;

// A denial cannot change by waiting, unlike a client that is not ready yet.
void access_denied(PurpleConnection *gc) {
  gc->wants_to_die = TRUE;  // final: reconnecting would be denied again
  purple_connection_error(
      gc, _("Skype denied this program access. Allow it in Skype's settings for other "
            "programs' access, then connect again."));
}

// Skype asks its user before it lets a new program in, and answers "NAME"
// after the click: the login says what it waits for.
gboolean allow_prompt_cb(gpointer gc_pointer) {
  auto *gc = static_cast<PurpleConnection *>(gc_pointer);
  pending_timers(gc)->allow_prompt = 0;
  skype_debug_info("skype", "Skype has not answered NAME yet: waiting for its user to allow this program\n");
  purple_connection_update_progress(gc, _("Waiting for you to allow this program in Skype"), 1,
                                    kProgressSteps);
  return FALSE;
}

void name_answered(PurpleConnection *gc) {
  SkypeLoginTimers *timers = pending_timers(gc);
  timers->waiting_for_name = false;
  if (timers->allow_prompt != 0) purple_timeout_remove(timers->allow_prompt);
  timers->allow_prompt = 0;
}

// What the plugin uses that needs a later protocol than the agreed one.
struct ProtocolNeed {
  unsigned protocol;
  const char *what;
};
constexpr ProtocolNeed kProtocolNeeds[] = {
    {kSkypeTypingProtocol, "typing notices"},
};

// The protocol in the answer "PROTOCOL <n>": an older client agrees to a
// lower one than asked for. Any other accepting answer keeps the one asked for.
void take_protocol(PurpleConnection *gc, const std::string &answer) {
  unsigned agreed = kSkypeProtocol;
  constexpr std::string_view kEcho = "PROTOCOL ";
  if (answer.compare(0, kEcho.size(), kEcho) == 0) {
    const std::string_view digits = std::string_view(answer).substr(kEcho.size());
    unsigned number = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (read.ec == std::errc() && read.ptr == digits.data() + digits.size() && number >= 1 &&
        number < kSkypeProtocol)
      agreed = number;
  }
  skype_session_begin(gc)->protocol = agreed;
  if (agreed == kSkypeProtocol) return;
  std::string left_out;
  for (const ProtocolNeed &need : kProtocolNeeds) {
    if (need.protocol <= agreed) continue;
    if (!left_out.empty()) left_out += ", ";
    left_out += std::string(need.what) + " (protocol " + std::to_string(need.protocol) + ")";
  }
  skype_debug_info("skype", "Skype speaks protocol %u of %u; left out: %s\n", agreed,
                   kSkypeProtocol, left_out.empty() ? "nothing" : left_out.c_str());
}

// Attaching: "NAME Pidgin", then "PROTOCOL 7", each on the answer to the one
// before; the host runs meanwhile. "NAME" waits as long as Skype's user
// takes to allow the program; the client's refusal or loss ends it.
void attach(PurpleConnection *gc) {
  show_progress(gc, 1);
  SkypeLoginTimers *timers = pending_timers(gc);
  timers->waiting_for_name = true;
  timers->allow_prompt = purple_timeout_add(kAllowPromptDelayMs, allow_prompt_cb, gc);
  skype_request_name(gc, "Pidgin", [gc](const SkypeReply &name) {
    name_answered(gc);
    if (name.outcome == SkypeOutcome::Error && name.error_number == kAccessDenied)
      return access_denied(gc);
    if (!accepted(name)) return attach_failed(gc, name);
    show_progress(gc, 2);
    skype_request_protocol(gc, kSkypeProtocol, [gc](const SkypeReply &protocol) {
      if (!accepted(protocol)) return attach_failed(gc, protocol);
      take_protocol(gc, protocol.value);
      show_progress(gc, 3);
      skype_silence(gc, false);
      show_progress(gc, 4);
      learn_identity(gc);
    });
  });
}

// The client was started: its window is looked for every 250 ms, and the
// login goes on as soon as the channel opens. After 10 s the whole login is
// tried again, as when the client never showed a window.
gboolean wait_for_client_window_cb(gpointer acct_pointer) {
  auto *acct = static_cast<PurpleAccount *>(acct_pointer);
  PurpleConnection *gc = purple_account_get_connection(acct);
  if (gc == nullptr) return FALSE;
  SkypeLoginTimers *timers = pending_timers(gc);
  if (g_get_monotonic_time() >= timers->retry_at) {
    timers->login_retry = 0;
    skype_login(acct);
    return FALSE;
  }
  if (!skype_connect()) return TRUE;
  timers->login_retry = 0;
  attach(gc);
  return FALSE;
}

// No channel could be opened. Starts the client when auto-start is on and no
// Skype process of this user runs, and goes on once its window is there;
// fails otherwise. The failure is never final: a client that is not running
// now may run later, and the host's reconnects bring the account back once
// it does.
void handle_no_channel(PurpleAccount *acct, PurpleConnection *gc) {
  if (account_setting(acct, "skype_autostart")) {
    skype_debug_info("skype", "Should I start Skype?\n");
    if (!skype_client_is_running()) {
      skype_debug_info("skype", "Yes, start Skype\n");
      GError *raw_error = nullptr;
      if (!skype_client_start(&raw_error)) {
        // Retrying would only fail the same way, with the account left at
        // "Connecting"; the user has to hear why.
        GErrorPtr error(raw_error);
        GCharPtr reason(g_strdup_printf(_("Could not start Skype: %s"), error->message));
        purple_connection_error(gc, reason.get());
        return;
      }
      SkypeLoginTimers *timers = pending_timers(gc);
      if (timers->login_retry != 0) purple_timeout_remove(timers->login_retry);
      timers->retry_at = g_get_monotonic_time() + kLoginRetrySeconds * G_USEC_PER_SEC;
      timers->login_retry = purple_timeout_add(kClientWindowPollMs, wait_for_client_window_cb, acct);
      return;
    }
  }
  purple_connection_error(gc, _("Could not connect to Skype process\nSkype not running?"));
}

// The client serves one account at a time: the active account other than
// `acct`, or NULL when the client is free for it.
PurpleAccount *account_holding_client(PurpleAccount *acct) {
  PurpleAccount *active = skype_get_account();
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

void skype_login(PurpleAccount *acct) {
  skype_assert_main_thread("skype_login");
  if (acct == nullptr || purple_get_blist() == nullptr) return;
  if (PurpleAccount *holder = account_holding_client(acct)) {
    if (PurpleConnection *gc = purple_account_get_connection(acct))
      refuse_second_account(gc, holder);
    return;
  }
  skype_set_account(acct);
  PurpleConnection *gc = purple_account_get_connection(acct);
  if (gc == nullptr) return;
  const SkypeLoginTimers *timers =
      skype_session_find(&SkypeSession::login_timers, skype_session_begin(gc));
  // A second "NAME" would ask Skype's user a second time.
  if (timers != nullptr && timers->waiting_for_name) {
    skype_debug_info("skype", "Still waiting for Skype to answer NAME; not attaching again\n");
    return;
  }

  gc->flags = static_cast<PurpleConnectionFlags>(PURPLE_CONNECTION_NO_BGCOLOR |
                                                 PURPLE_CONNECTION_NO_FONTSIZE |
                                                 PURPLE_CONNECTION_NO_URLDESC |
                                                 PURPLE_CONNECTION_NO_IMAGES);
  show_progress(gc, 0);
  if (!skype_connect()) {
    handle_no_channel(acct, gc);
    return;
  }

  attach(gc);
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
  // No handler may run against this connection once the host frees it, not
  // even one of a refused second account's.
  if (gc != nullptr) skype_requests_cancel_owner(gc);
  // A refused second account never had the client: everything below
  // belongs to the account that has it.
  if (acct != nullptr && account_holding_client(acct) != nullptr) return;
  // The host may free the account after this; the next login sets it again.
  skype_forget_account(acct);
  if (gc != nullptr) {
    // The account's timers, the synchronisation under way and everything
    // else its session holds.
    skype_session_end(gc);
  }
  // Closing the channel sends what was handed to it first. Their answers
  // can no longer come: the requests end with the channel, and nobody is
  // told of them.
  std::vector<SkypeRequestId> last_words;
  if (acct != nullptr && account_setting(acct, "skype_sync"))
    last_words.push_back(skype_request(nullptr, "SET USERSTATUS OFFLINE", nullptr));
  last_words.push_back(skype_request(nullptr, "SET SILENT_MODE OFF", nullptr));
  skype_disconnect();
  for (const SkypeRequestId id : last_words) skype_request_cancel(id);
  if (acct == nullptr) return;
  GSList *buddies = purple_find_buddies(acct, nullptr);
  g_slist_foreach(buddies, skype_slist_clear_status_text, nullptr);
  g_slist_free(buddies);
}

void skype_keepalive(PurpleConnection *gc) {
  if (gc == nullptr) return;
  // A client that lets it run out of time ends the connection; its loss
  // does already.
  skype_request(gc, "PING", [gc](const SkypeReply &reply) {
    if (!accepted(reply) && reply.outcome != SkypeOutcome::ClientLost)
      purple_connection_error(gc, _("Skype not responding"));
  });
}

void skype_silence(PurpleConnection *gc, bool asked) {
  skype_request_wave(gc, {{"SET SILENT_MODE ON", false}, {"MINIMIZE", false}},
                     [gc, asked](const std::vector<SkypeReply> &replies) {
                       for (const SkypeReply &reply : replies) {
                         if (!skype_refusal_to_tell(reply)) continue;
                         // One notice for the two commands.
                         if (asked)
                           skype_notify_refusal(gc, _("Hide Skype"), _("Could not hide Skype"),
                                                reply);
                         else
                           skype_debug_info("skype", "Skype was not hidden\n");
                         return;
                       }
                     });
}

void skype_slist_clear_status_text(gpointer buddy_pointer, gpointer /*unused*/) {
  auto *buddy = static_cast<PurpleBuddy *>(buddy_pointer);
  g_free(purple_buddy_get_protocol_data(buddy));
  purple_buddy_set_protocol_data(buddy, nullptr);
}

void skype_handle_connstatus(const SkypeNotification &n) {
  if (n.gc != nullptr && n.part_count > 1 && std::strcmp(n.parts[1], "LOGGEDOUT") == 0)
    purple_connection_error(n.gc, _("Skype program closed"));
}

void skype_handle_windowstate(const SkypeNotification &n) {
  if (n.part_count > 1 && std::strcmp(n.parts[1], "HIDDEN") == 0)
    skype_request_quietly(n.gc, "SET SILENT_MODE ON");
}

void skype_handle_currentuserhandle(const SkypeNotification &n) {
  if (n.gc == nullptr || n.part_count < 2 || n.parts[1][0] == '\0') return;
  const char *now = n.parts[1];
  const char *known = skype_known_account_username();
  const std::string ours = known != nullptr ? known : purple_account_get_username(n.this_account);
  if (ours == now) return;
  skype_debug_info("skype", "Skype is now logged in as %s, not as %s\n", now, ours.c_str());
  // This account's contacts and chats are not the new user's: the user
  // decides whether to go on with them, and the next login learns the name.
  skype_forget_account_username_at_next_login();
  n.gc->wants_to_die = TRUE;
  GCharPtr reason(g_strdup_printf(
      _("Skype is now logged in as %s, not as %s. Connect again to use Skype as %s."), now,
      ours.c_str(), now));
  purple_connection_error(n.gc, reason.get());
}
