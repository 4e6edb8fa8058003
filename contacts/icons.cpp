// SPDX-License-Identifier: GPL-2.0-or-later
// Buddy icons from Skype, and the own icon to Skype.
#include "contacts/icons.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/session.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"

#include <blist.h>
#include <buddyicon.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <utility>
#include <vector>

namespace {

// Whether the client has answered an avatar request yet.
bool avatar_answered = false;

struct IconData {
  gchar *bytes = nullptr;
  gsize length = 0;
};

// Skype writes each picture to a path of ours, in a folder of this process
// that only its user can enter: made by the first fetch of a burst, removed
// when no fetch is outstanding (so a host that is killed leaves nothing
// behind between bursts). The file is made, empty, before Skype is asked, as
// the client has always been handed an existing file to fill; the names are
// ours alone, so none can be claimed by someone else meanwhile. A file that
// Skype has answered for is emptied and handed to the next fetch of the
// burst: making and removing a file per fetch took most of a large list's
// refresh.
gchar *avatar_folder = nullptr;
unsigned avatar_counter = 0;
unsigned avatar_paths_out = 0;
GPtrArray *free_avatar_files = nullptr;  // empty files of the folder, for the next fetches

void remove_avatar_folder() {
  if (free_avatar_files != nullptr) {
    for (guint i = 0; i < free_avatar_files->len; ++i) {
      auto *file = static_cast<gchar *>(g_ptr_array_index(free_avatar_files, i));
      g_unlink(file);
      g_free(file);
    }
    g_ptr_array_free(free_avatar_files, TRUE);
    free_avatar_files = nullptr;
  }
  g_rmdir(avatar_folder);
  g_free(avatar_folder);
  avatar_folder = nullptr;
}

// The path of one request's picture, removed with the request, also when the
// request is cancelled before its answer comes, unless it went back to the
// folder's free files.
class AvatarPath {
 public:
  AvatarPath(const AvatarPath &) = delete;
  AvatarPath &operator=(const AvatarPath &) = delete;
  ~AvatarPath() {
    if (reusable_) {
      if (free_avatar_files == nullptr) free_avatar_files = g_ptr_array_new();
      g_ptr_array_add(free_avatar_files, path_.release());
    } else if (!absent_) {
      g_unlink(path_.get());
    }
    if (--avatar_paths_out == 0) remove_avatar_folder();
  }
  const char *get() const { return path_.get(); }
  // No file of ours to remove.
  void mark_absent() { absent_ = true; }
  // The file is empty, and Skype has answered for it: it writes no more.
  void mark_reusable() { reusable_ = true; }

  // NULL when the folder or the file cannot be made.
  static std::unique_ptr<AvatarPath> make() {
    if (avatar_folder == nullptr) {
      GError *error = nullptr;
      avatar_folder = g_dir_make_tmp("skypeXXXXXX", &error);
      if (avatar_folder == nullptr) {
        GErrorPtr owned(error);
        skype_debug_warning("skype", "Error making temp file %s\n", owned ? owned->message : "");
        return nullptr;
      }
    }
    ++avatar_paths_out;
    if (free_avatar_files != nullptr && free_avatar_files->len > 0)
      return std::unique_ptr<AvatarPath>(new AvatarPath(static_cast<gchar *>(
          g_ptr_array_remove_index_fast(free_avatar_files, free_avatar_files->len - 1))));
    std::unique_ptr<AvatarPath> path(
        new AvatarPath(g_strdup_printf("%s/skype%u.jpg", avatar_folder, ++avatar_counter)));
    const int fd = g_open(path->get(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      skype_debug_warning("skype", "Error making temp file %s\n", g_strerror(errno));
      path->mark_absent();
      return nullptr;
    }
    close(fd);
    return path;
  }

 private:
  explicit AvatarPath(gchar *path) : path_(path) {}
  GCharPtr path_;
  bool absent_ = false;
  bool reusable_ = false;
};

// Reads back the picture Skype wrote after a usable reply. A refusal is
// about this one picture (Skype gives "ERROR 122" for a contact whose
// picture it cannot load): other contacts' icons are asked for as before.
IconData read_avatar(const SkypeReply &reply, AvatarPath &file) {
  IconData icon;
  if (reply.outcome == SkypeOutcome::Error)
    skype_debug_warning("skype", "Avatar request refused: %s\n", reply.error_text.c_str());
  if (!reply.ok() || reply.value.empty()) return icon;
  GStatBuf info{};
  if (g_stat(file.get(), &info) != 0) {
    // No file: Skype had no picture to write.
    if (errno == ENOENT) file.mark_absent();
    return icon;
  }
  if (!S_ISREG(info.st_mode)) return icon;
  if (info.st_size == 0) {  // an empty file is no picture
    file.mark_reusable();
    return icon;
  }
  GError *error = nullptr;
  if (!g_file_get_contents(file.get(), &icon.bytes, &icon.length, &error) || icon.length == 0) {
    GErrorPtr owned(error);
    g_free(icon.bytes);
    return IconData{};
  }
  if (truncate(file.get(), 0) == 0) file.mark_reusable();
  return icon;
}

bool shows_an_icon(PurpleBuddy *buddy) {
  return purple_buddy_get_icon(buddy) != nullptr ||
         purple_blist_node_get_string(PURPLE_BLIST_NODE(buddy), "buddy_icon") != nullptr ||
         purple_buddy_icons_get_checksum_for_user(buddy) != nullptr;
}

// libpurple takes the bytes over; none removes the icon. Each set rewrites
// the saved buddy list, even with the same picture, so a picture the buddy
// shows already (its checksum is saved with it) and a missing one for a
// buddy without any are not set again.
void set_icon(PurpleBuddy *buddy, IconData icon) {
  PurpleAccount *account = purple_buddy_get_account(buddy);
  const char *name = purple_buddy_get_name(buddy);
  if (icon.bytes == nullptr || icon.length == 0) {
    g_free(icon.bytes);
    if (shows_an_icon(buddy)) purple_buddy_icons_set_for_user(account, name, nullptr, 0, nullptr);
    return;
  }
  GCharPtr checksum(g_compute_checksum_for_data(G_CHECKSUM_SHA1,
                                                reinterpret_cast<const guchar *>(icon.bytes),
                                                icon.length));
  if (g_strcmp0(purple_buddy_icons_get_checksum_for_user(buddy), checksum.get()) == 0) {
    g_free(icon.bytes);
    return;
  }
  purple_buddy_icons_set_for_user(account, name, icon.bytes, icon.length, checksum.get());
}

}  // namespace

// Whether the session's first avatar request is on its way, and the fetches
// held back until it is answered: a part of the account's session, as their
// requests end with the connection, and none would release the rest.
struct SkypeIconFetches {
  struct Fetch {
    SkypeBuddyRef buddy;
    SkypeRefreshDone done;
  };
  bool first_request_pending = false;
  std::vector<Fetch> fetches;
};

namespace {

SkypeIconFetches *held_fetches_of(PurpleConnection *gc) {
  SkypeSession *session = skype_session_of(gc);
  return session != nullptr ? &session->icon_fetches.make() : nullptr;
}

void fetch_icon(const SkypeBuddyRef &ref, SkypeRefreshDone done);

void release_held_fetches(PurpleConnection *gc) {
  SkypeIconFetches *held_fetches = held_fetches_of(gc);
  if (held_fetches == nullptr) return;
  std::vector<SkypeIconFetches::Fetch> held;
  held.swap(held_fetches->fetches);
  for (SkypeIconFetches::Fetch &fetch : held) fetch_icon(fetch.buddy, std::move(fetch.done));
}

void icon_answered(const SkypeBuddyRef &ref, std::unique_ptr<AvatarPath> file,
                   const SkypeReply &reply, const SkypeRefreshDone &done) {
  if (SkypeIconFetches *held_fetches = held_fetches_of(ref.connection()))
    held_fetches->first_request_pending = false;
  if (reply.ok() && !reply.value.empty()) avatar_answered = true;
  IconData icon = read_avatar(reply, *file);
  file.reset();  // the file is read: gone before libpurple gets the bytes
  if (PurpleBuddy *buddy = ref.get())
    set_icon(buddy, icon);
  else
    g_free(icon.bytes);
  release_held_fetches(ref.connection());  // they go now
  done(reply.outcome != SkypeOutcome::TimedOut);
}

void fetch_icon(const SkypeBuddyRef &ref, SkypeRefreshDone done) {
  PurpleBuddy *buddy = ref.get();
  // Right after a time-out: not asked, so a hanging client costs nothing more.
  if (buddy == nullptr || skype_client_unresponsive()) return done(true);
  SkypeIconFetches *held_fetches = held_fetches_of(ref.connection());
  if (held_fetches != nullptr && !avatar_answered && held_fetches->first_request_pending) {
    held_fetches->fetches.push_back({ref, std::move(done)});
    return;
  }
  skype_debug_info("skype", "Updating buddy icon for %s\n", ref.name().c_str());
  std::unique_ptr<AvatarPath> path = AvatarPath::make();
  if (!path) {
    set_icon(buddy, IconData{});
    return done(true);
  }
  if (held_fetches != nullptr && !avatar_answered) held_fetches->first_request_pending = true;
  GCharPtr command(g_strdup_printf("GET USER %s AVATAR 1 %s", ref.name().c_str(), path->get()));
  // Shared: the handler is a copyable function; it runs once.
  auto file = std::make_shared<std::unique_ptr<AvatarPath>>(std::move(path));
  skype_request(ref.connection(), command.get(),
                [ref, done = std::move(done), file](const SkypeReply &reply) {
                  icon_answered(ref, std::move(*file), reply, done);
                });
}

}  // namespace

void skype_fetch_buddy_icon(PurpleBuddy *buddy, SkypeRefreshDone done) {
  if (!done) done = [](bool) {};
  fetch_icon(SkypeBuddyRef(buddy), std::move(done));
}

void skype_update_buddy_icon(PurpleBuddy *buddy) { skype_fetch_buddy_icon(buddy, nullptr); }

void skype_set_buddy_icon(PurpleConnection *gc, PurpleStoredImage *img) {
  if (img == nullptr) {
    skype_request_or_notify(gc, "SET AVATAR 1", _("Buddy Icon"),
                            _("Could not remove your buddy icon"));
    return;
  }
  GCharPtr path(g_build_filename(purple_buddy_icons_get_cache_dir(),
                                 purple_imgstore_get_filename(img), nullptr));
  skype_request_or_notify(gc, std::string("SET AVATAR 1 ") + path.get() + ":1", _("Buddy Icon"),
                          _("Could not set your buddy icon"));
}
