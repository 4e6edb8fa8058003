// "CALL" notifications: a ringing incoming call asks the user.
#include "events/call_events.h"

#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/query_wave.h"
#include "channel/skype_messaging.h"
#include "events/skype_events.h"

#include <request.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kMaxCallTypeLen = 8;

const char *word(const SkypeNotification &n, int index) {
  return index < n.part_count ? n.parts[index] : nullptr;
}

void ask_about_call(const SkypeNotification &n, const char *call_id, const std::string &caller) {
  GCharPtr question(g_strdup_printf(_("%s is calling you."), caller.c_str()));
  purple_request_action(n.gc, _("Incoming Call"), question.get(),
                        _("Do you want to accept their call?"), 0, n.this_account, caller.c_str(),
                        nullptr, g_strdup(call_id), 2, _("_Accept"),
                        G_CALLBACK(skype_call_accept_cb), _("_Reject"),
                        G_CALLBACK(skype_call_reject_cb));
}

}  // namespace

std::string skype_call_type(const char *reply) {
  if (reply == nullptr) return {};
  char type[kMaxCallTypeLen + 1] = "";
  if (std::sscanf(reply, "CALL %*s TYPE %8[^_]", type) != 1) return {};
  return type;
}

void skype_handle_call_event(const SkypeNotification &n) {
  const char *call_id = word(n, 1);
  if (call_id == nullptr || g_strcmp0(word(n, 2), "STATUS") != 0 ||
      g_strcmp0(word(n, 3), "RINGING") != 0)
    return;
  const std::string prefix = std::string("GET CALL ") + call_id + " ";
  const std::string partner_query = prefix + "PARTNER_HANDLE";
  const std::vector<GCharPtr> replies = skype_query_replies({prefix + "TYPE", partner_query});
  if (skype_call_type(replies[0].get()) != "INCOMING") return;
  ask_about_call(n, call_id, skype_value_after_echo(partner_query, replies[1].get()));
}

void skype_call_accept_cb(gpointer call, int /*action*/) {
  GCharPtr id(static_cast<gchar *>(call));
  // What Skype answers is of no use: a call that has ended meanwhile is not reported.
  skype_send_message_nowait("ALTER CALL %s ANSWER", id.get());
}

void skype_call_reject_cb(gpointer call, int /*action*/) {
  GCharPtr id(static_cast<gchar *>(call));
  skype_send_message_nowait("ALTER CALL %s HANGUP", id.get());
}
