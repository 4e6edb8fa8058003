// Buddy icons from Skype, and the own icon to Skype.
#include "protocol/icons.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging.h"
#include "channel/skype_messaging_x11.h"

#include <buddyicon.h>
#include <glib/gstdio.h>

#include <unistd.h>

namespace {

// TRUE until Skype first fails an avatar request; then no icon is asked for
// again in this process.
bool api_supports_avatar = true;
// Whether the client has answered an avatar request yet, and whether the
// first one is on its way.
bool avatar_answered = false;
bool first_avatar_request_pending = false;

struct IconData {
  gchar *bytes = nullptr;
  gsize length = 0;
};

// Creates an empty file for Skype to write the picture into, already named
// with ".jpg" so no second name has to be claimed. NULL on failure.
GCharPtr make_avatar_file() {
  gchar *path = nullptr;
  GError *error = nullptr;
  const int fd = g_file_open_tmp("skypeXXXXXX.jpg", &path, &error);
  if (fd < 0) {
    GErrorPtr owned(error);
    skype_debug_warning("skype", "Error making temp file %s\n", owned ? owned->message : "");
    return nullptr;
  }
  close(fd);
  return GCharPtr(path);
}

// Reads back the picture Skype wrote after a usable reply. A request that
// timed out says nothing about avatar support, so only a refusal turns the
// fetching off for good.
IconData read_avatar(const char *reply, const char *path) {
  IconData icon;
  if (*reply == '\0') {
    // Only a client that is there and answers can refuse avatars; a closed
    // channel or a client that hangs for a while says nothing about them.
    if (skype_channel_open() && !skype_client_unresponsive()) {
      skype_debug_warning("skype", "Error: Protocol doesn't suppot AVATAR\n");
      api_supports_avatar = false;
    }
    return icon;
  }
  if (!g_file_get_contents(path, &icon.bytes, &icon.length, nullptr) || icon.length == 0) {
    g_free(icon.bytes);  // an empty file is no picture
    return IconData{};
  }
  return icon;
}

// libpurple takes the bytes over; none removes the icon.
void set_icon(PurpleBuddy *buddy, IconData icon) {
  purple_buddy_icons_set_for_user(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy),
                                  icon.bytes, icon.length, nullptr);
}

}  // namespace

gboolean skype_update_buddy_icon_start(PurpleBuddy *buddy, SkypeIconFetch *fetch) {
  if (!api_supports_avatar || buddy == nullptr || fetch == nullptr) return FALSE;
  // Right after a time-out: not asked, so a hanging client costs no more waits.
  if (skype_client_unresponsive()) return FALSE;
  const char *name = purple_buddy_get_name(buddy);
  skype_debug_info("skype", "Updating buddy icon for %s\n", name);
  GCharPtr path = make_avatar_file();
  if (!path) {
    set_icon(buddy, IconData{});
    return FALSE;
  }
  fetch->number = skype_send_message_start("GET USER %s AVATAR 1 %s", name, path.get());
  if (!avatar_answered) first_avatar_request_pending = true;
  fetch->path = path.release();
  return TRUE;
}

void skype_update_buddy_icon_finish(PurpleBuddy *buddy, SkypeIconFetch *fetch) {
  GCharPtr path(fetch->path);
  fetch->path = nullptr;
  GCharPtr reply(skype_send_message_finish(fetch->number));
  first_avatar_request_pending = false;
  if (*text_or_empty(reply) != '\0') avatar_answered = true;
  const IconData icon = read_avatar(text_or_empty(reply), path.get());
  g_unlink(path.get());
  set_icon(buddy, icon);
}

gboolean skype_buddy_icon_fetch_must_wait() {
  return !avatar_answered && first_avatar_request_pending;
}

void skype_update_buddy_icon(PurpleBuddy *buddy) {
  SkypeIconFetch fetch;
  if (skype_update_buddy_icon_start(buddy, &fetch)) skype_update_buddy_icon_finish(buddy, &fetch);
}

void skype_set_buddy_icon(PurpleConnection * /*gc*/, PurpleStoredImage *img) {
  if (img == nullptr) {
    skype_send_message_nowait("SET AVATAR 1");
    return;
  }
  GCharPtr path(g_build_filename(purple_buddy_icons_get_cache_dir(),
                                 purple_imgstore_get_filename(img), nullptr));
  skype_send_message_nowait("SET AVATAR 1 %s:1", path.get());
}
