// What the user is told when Skype refuses a command or does not answer it.
#include "channel/refusals.h"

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

void skype_notify_refusal(PurpleConnection *gc, const char *title, const char *primary,
                          const SkypeReply &reply) {
  if (!skype_connection_alive(gc)) return;
  const std::string reason = skype_refusal_reason(reply);
  purple_notify_error(gc, title, primary, reason.c_str());
}

std::string skype_notice_naming(const char *format, const char *name) {
  return GCharPtr(g_strdup_printf(format, name)).get();
}

bool skype_refusal_to_tell(const SkypeReply &reply) {
  return reply.outcome == SkypeOutcome::Error || reply.outcome == SkypeOutcome::TimedOut ||
         reply.outcome == SkypeOutcome::TooLong;
}

void skype_request_or_notify(PurpleConnection *gc, const std::string &command, const char *title,
                             const std::string &primary, SkypeReplyHandler then) {
  skype_request(gc, command,
                [gc, title = std::string(title), primary, then = std::move(then)](const SkypeReply &reply) {
                  if (skype_refusal_to_tell(reply))
                    skype_notify_refusal(gc, title.c_str(), primary.c_str(), reply);
                  if (then) then(reply);
                });
}

bool skype_connection_alive(PurpleConnection *gc) {
  return gc != nullptr && g_list_find(purple_connections_get_all(), gc) != nullptr;
}
