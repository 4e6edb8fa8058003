// SPDX-License-Identifier: GPL-2.0-or-later
// What the user is told when Skype refuses a command or does not answer it.
#include "channel/refusals.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/i18n.h"

#include <notify.h>

#include <utility>

std::string skype_refusal_reason(const SkypeReply &reply) {
  switch (reply.outcome) {
    case SkypeOutcome::Value:
      return {};
    case SkypeOutcome::TimedOut:
      return _("Skype did not answer in time.");
    case SkypeOutcome::ClientLost:
      return _("Skype is no longer running.");
    case SkypeOutcome::Mismatch:
      return _("Skype gave an answer that does not fit.");
    case SkypeOutcome::TooLong:
      return _("Skype's answer was too long.");
    case SkypeOutcome::Error:
      break;
  }
  // The client's text is outside text: shown, never interpreted.
  GCharPtr text(skype_strip_controls(reply.error_text));
  GCharPtr reason(text.get()[0] != '\0'
                      ? g_strdup_printf(_("Skype said: %s (error %u)"), text.get(), reply.error_number)
                      : g_strdup_printf(_("Skype refused it (error %u)."), reply.error_number));
  return reason.get();
}

// The reply may come after the logout, so `gc` is looked up before use and the notice is dropped
// when it is gone.
void skype_notify_refusal(PurpleConnection *gc, const char *title, const char *primary,
                          const SkypeReply &reply) {
  if (!skype_connection_alive(gc)) return;
  const std::string reason = skype_refusal_reason(reply);
  purple_notify_error(gc, title, primary, reason.c_str());
}

// The temporary GCharPtr lives until the returned string has copied the text.
std::string skype_notice_naming(const char *format, const char *name) {
  return GCharPtr(g_strdup_printf(format, name)).get();
}

bool skype_refusal_to_tell(const SkypeReply &reply) {
  switch (reply.outcome) {
    case SkypeOutcome::Error:
    case SkypeOutcome::Mismatch:
    case SkypeOutcome::TimedOut:
    case SkypeOutcome::TooLong:
      return true;
    case SkypeOutcome::Value:
    case SkypeOutcome::ClientLost:
      break;
  }
  return false;
}

void skype_request_or_notify(PurpleConnection *gc, const std::string &command, const char *title,
                             const std::string &primary, SkypeReplyHandler then) {
  // The handler runs after the caller may have returned, so it owns copies of both texts; `gc`
  // stays a bare pointer.
  skype_request(gc, command,
                [gc, title = std::string(title), primary, then = std::move(then)](const SkypeReply &reply) {
                  if (skype_refusal_to_tell(reply))
                    skype_notify_refusal(gc, title.c_str(), primary.c_str(), reply);
                  // Runs even when the notice was dropped for a closed connection, so `then` must
                  // check `gc` itself.
                  if (then) then(reply);
                });
}

namespace {

// The outcome in a debug line, which is not translated.
const char *outcome_for_log(const SkypeReply &reply) {
  switch (reply.outcome) {
    case SkypeOutcome::Error: return "refused";
    case SkypeOutcome::Mismatch: return "answered something else";
    case SkypeOutcome::TimedOut: return "no answer in time";
    case SkypeOutcome::ClientLost: return "client gone";
    case SkypeOutcome::TooLong: return "answer too long";
    case SkypeOutcome::Value: break;
  }
  return "done";
}

}  // namespace

void skype_request_quietly(const void *owner, const std::string &command, SkypeReplyHandler then) {
  skype_request(owner, command, [command, then = std::move(then)](const SkypeReply &reply) {
    if (skype_refusal_to_tell(reply))
      skype_debug_info("skype", "Not told: '%s' %s (error %u)\n", command.c_str(),
                       outcome_for_log(reply), reply.error_number);
    if (then) then(reply);
  });
}

// Only compares the pointer with the list's entries and never reads through it, so a freed `gc`
// may be passed.
bool skype_connection_alive(PurpleConnection *gc) {
  return gc != nullptr && g_list_find(purple_connections_get_all(), gc) != nullptr;
}
