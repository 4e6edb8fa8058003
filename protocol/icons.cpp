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

// Asks Skype to write the buddy's picture into `path` and reads it back.
IconData fetch_avatar(const char *name, const char *path) {
  IconData icon;
  GCharPtr reply(skype_send_message("GET USER %s AVATAR 1 %s", name, path));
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

}  // namespace

void skype_update_buddy_icon(PurpleBuddy *buddy) {
  if (!api_supports_avatar || buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  skype_debug_info("skype", "Updating buddy icon for %s\n", name);
  PurpleAccount *account = purple_buddy_get_account(buddy);

  IconData icon;
  if (GCharPtr path = make_avatar_file()) {
    icon = fetch_avatar(name, path.get());
    g_unlink(path.get());
  }
  // libpurple takes the bytes over; none removes the icon.
  purple_buddy_icons_set_for_user(account, name, icon.bytes, icon.length, nullptr);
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
