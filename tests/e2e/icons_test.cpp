// SPDX-License-Identifier: GPL-2.0-or-later
// Buddy icons fetched from Skype through a temporary file, and the own icon.
#include "e2e_support.h"
#include "channel/glib_ptr.h"
#include "contacts/buddies.h"
#include "contacts/icons.h"

#include <blist.h>
#include <buddyicon.h>
#include <imgstore.h>

#include <glib/gstdio.h>

#include <set>

namespace {

using Commands = std::vector<std::string>;

// The file paths of the avatar requests in the log.
std::vector<std::string> avatar_files(const Commands &commands) {
  std::vector<std::string> files;
  for (const std::string &c : commands) {
    const std::size_t at = c.find(" AVATAR 1 ");
    // " AVATAR 1 " is 10 characters long, so the path starts at at + 10: "GET USER alice AVATAR 1
    // /tmp/x" gives "/tmp/x".
    if (c.rfind("GET USER ", 0) == 0 && at != std::string::npos) files.push_back(c.substr(at + 10));
  }
  return files;
}

class IconsTest : public host::PluginTest {
 protected:
  std::string profile_path() override { return host::write_file(services(), "p.ini", profile()); }
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  // Alice has a picture and bob has none, so one login covers both outcomes of an avatar request.
  virtual std::string profile() const {
    return "[profile]\nhandle=testuser\n"
           "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:bob]\nONLINESTATUS=ONLINE\n";
  }

  // Null until login_and_sync() has run, so each test calls that first.
  PurpleAccount *acct_ = nullptr;

  // Returns void because the ASSERT macros leave the function with a plain return.
  void login_and_sync() {
    acct_ = login();
    ASSERT_NE(acct_, nullptr);
    ASSERT_TRUE(e2e::synced(host(), acct_));
    e2e::settle(host());  // the icons' answers and the chats' searches that follow
  }
};

TEST_F(IconsTest, AvatarBytesReachLibpurpleAndTheFileIsGone) {
  login_and_sync();
  PurpleBuddyIcon *icon = purple_buddy_icons_find(acct_, "alice");
  ASSERT_NE(icon, nullptr);
  size_t length = 0;
  EXPECT_NE(purple_buddy_icon_get_data(icon, &length), nullptr);
  EXPECT_GT(length, 0u);
  // purple_buddy_icons_find() hands the caller a reference, which is released here.
  purple_buddy_icon_unref(icon);
  EXPECT_EQ(purple_buddy_icons_find(acct_, "bob"), nullptr);  // bob has no picture

  const std::vector<std::string> files = avatar_files(sim().received_commands());
  // One request for each buddy: bob is asked about too, although he has no picture.
  ASSERT_EQ(files.size(), 2u);
  for (const std::string &file : files) {
    GCharPtr base(g_path_get_basename(file.c_str()));
    EXPECT_EQ(std::string(base.get()).rfind("skype", 0), 0u) << file;
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << file;
  }
}

TEST_F(IconsTest, OwnIconIsHandedOverByPathOrRemoved) {
  login_and_sync();
  PurpleConnection *gc = purple_account_get_connection(acct_);
  sim().clear_log();
  // The image store takes over the data and frees it with g_free(), hence the g_strdup(). The size
  // of 3 leaves out the terminating null.
  PurpleStoredImage *img = purple_imgstore_add(g_strdup("png"), 3, "me.png");
  skype_set_buddy_icon(gc, img);
  // A null image stands for removal and is expected to send "SET AVATAR 1" with no path.
  skype_set_buddy_icon(gc, nullptr);
  GCharPtr path(g_build_filename(purple_buddy_icons_get_cache_dir(), "me.png", nullptr));
  const Commands expected = {std::string("SET AVATAR 1 ") + path.get() + ":1", "SET AVATAR 1"};
  EXPECT_EQ(e2e::commands_after(host(), sim(), "SET AVATAR 1"), expected);
  purple_imgstore_unref(img);
}

// Skype refuses the picture of one contact ("ERROR 122": it cannot load
// it): that contact has no icon, and every other contact's icon, also one
// asked for after the refusal, is fetched as before; the refused one is
// asked for again at its next refresh.
class RefusedIcon : public IconsTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:carol]\nONLINESTATUS=ONLINE\nAVATAR=/nonexistent/carol.png\n"
           "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:bob]\nONLINESTATUS=ONLINE\nAVATAR=1\n";
  }
  bool has_icon(const char *name) {
    PurpleBuddyIcon *icon = purple_buddy_icons_find(acct_, name);
    if (icon != nullptr) purple_buddy_icon_unref(icon);
    return icon != nullptr;
  }
};

TEST_F(RefusedIcon, AffectsThatRequestOnly) {
  login_and_sync();
  ASSERT_TRUE(host().run_until([&] { return has_icon("alice") && has_icon("bob"); }))
      << host().dump_events();
  EXPECT_FALSE(has_icon("carol"));
  Commands asked;
  for (const std::string &c : sim().received_commands())
    if (c.find(" AVATAR 1 ") != std::string::npos) asked.push_back(c.substr(0, c.find(" AVATAR 1 ")));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (Commands{"GET USER alice", "GET USER bob", "GET USER carol"}));

  sim().clear_log();
  purple_buddy_icons_set_for_user(acct_, "bob", nullptr, 0, nullptr);
  for (const char *name : {"carol", "bob"}) skype_update_buddy_icon(purple_find_buddy(acct_, name));
  ASSERT_TRUE(host().run_until([&] { return has_icon("bob"); })) << host().dump_events();
  ASSERT_TRUE(e2e::quiet(host(), sim()));
  EXPECT_EQ(avatar_files(sim().received_commands()).size(), 2u);
  EXPECT_FALSE(has_icon("carol"));
}

}  // namespace

namespace {

// The files Skype writes pictures to are emptied and handed to the next
// fetches of a burst: a picture never shows as the icon of the next buddy.
class ReusedAvatarFiles : public IconsTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:alice]\nONLINESTATUS=AWAY\n"
           "[user:bob]\nONLINESTATUS=OFFLINE\n"
           "[user:carol]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:dave]\nONLINESTATUS=ONLINE\nAVATAR=1\n";
  }
  void TearDown() override {
    skype_buddy_sync_set_wave_size(0);
    IconsTest::TearDown();
  }
};

TEST_F(ReusedAvatarFiles, EachBuddyGetsOnlyItsOwnPicture) {
  // Two friends at a time, the last name first: the fetch of a friend that
  // begins as another's ends takes that one's file (bob takes dave's, with
  // dave's picture read).
  skype_buddy_sync_set_wave_size(2);
  login_and_sync();
  for (const auto &[name, has_picture] : std::vector<std::pair<const char *, bool>>{
           {"alice", false}, {"bob", false}, {"carol", true}, {"dave", true}}) {
    PurpleBuddyIcon *icon = purple_buddy_icons_find(acct_, name);
    EXPECT_EQ(icon != nullptr, has_picture) << name;
    if (icon != nullptr) purple_buddy_icon_unref(icon);
  }
  const std::vector<std::string> files = avatar_files(sim().received_commands());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_LT(std::set<std::string>(files.begin(), files.end()).size(), files.size()) << "no file was reused";
  for (const std::string &file : files) EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << file;
}

}  // namespace
