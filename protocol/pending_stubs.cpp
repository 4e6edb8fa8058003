// TEMPORARY weak stand-ins until the contact code lands; removed then.
#include "events/skype_events.h"
#include "protocol/buddies.h"
#include "protocol/groups.h"
#include "protocol/icons.h"
#include "protocol/presence.h"
// Each function below is a weak definition that does nothing or returns a minimal value, so the
// program links without a full one. Where a linked object file defines the same function normally,
// as presence.cpp does for the status and idle functions, the linker takes that one and reports no
// duplicate.
#define WEAK __attribute__((weak))
WEAK char *skype_status_text(PurpleBuddy *) { return nullptr; }
WEAK void skype_tooltip_text(PurpleBuddy *, PurpleNotifyUserInfo *, gboolean) {}
// The one type has the explicit id "ONLINE", so a lookup by the primitive's default id,
// "available", does not find it.
WEAK GList *skype_status_types(PurpleAccount *) {
  return g_list_append(nullptr, purple_status_type_new_full(PURPLE_STATUS_AVAILABLE, "ONLINE", "Online", TRUE, TRUE, FALSE));
}
WEAK void skype_set_status(PurpleAccount *, PurpleStatus *) {}
WEAK void skype_set_idle(PurpleConnection *, int) {}
WEAK void skype_add_buddy(PurpleConnection *, PurpleBuddy *, PurpleGroup *) {}
WEAK void skype_remove_buddy(PurpleConnection *, PurpleBuddy *, PurpleGroup *) {}
WEAK void skype_add_permit(PurpleConnection *, const char *) {}
WEAK void skype_rem_permit(PurpleConnection *, const char *) {}
WEAK void skype_add_deny(PurpleConnection *, const char *) {}
WEAK void skype_rem_deny(PurpleConnection *, const char *) {}
WEAK void skype_alias_buddy(PurpleConnection *, const char *, const char *) {}
WEAK void skype_group_buddy(PurpleConnection *, const char *, const char *, const char *) {}
WEAK void skype_rename_group(PurpleConnection *, const char *, PurpleGroup *, GList *) {}
WEAK void skype_remove_group(PurpleConnection *, PurpleGroup *) {}
WEAK void skype_set_buddy_icon(PurpleConnection *, PurpleStoredImage *) {}
// FALSE would end a GLib timeout after one run; skype_set_buddies_cb ignores it and returns its
// own.
WEAK gboolean skype_set_buddies(gpointer) { return FALSE; }
WEAK void skype_handle_user_event(const SkypeNotification &) {}
