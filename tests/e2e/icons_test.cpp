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
    if (c.rfind("GET USER ", 0) == 0 && at != std::string::npos) files.push_back(c.substr(at + 10));
  }
  return files;
}

class IconsTest : public host::PluginTest {
 protected:
  std::string profile_path() override { return host::write_file(services(), "p.ini", profile()); }
  host::PluginSource plugin_source() const override { return host::PluginSource::Linked; }
  virtual std::string profile() const {
    return "[profile]\nhandle=testuser\n"
           "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:bob]\nONLINESTATUS=ONLINE\n";
  }

  PurpleAccount *acct_ = nullptr;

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
  purple_buddy_icon_unref(icon);
  EXPECT_EQ(purple_buddy_icons_find(acct_, "bob"), nullptr);  // bob has no picture

  const std::vector<std::string> files = avatar_files(sim().received_commands());
  ASSERT_EQ(files.size(), 2u);
  for (const std::string &file : files) {
    GCharPtr base(g_path_get_basename(file.c_str()));
    EXPECT_EQ(std::string(base.get()).rfind("skype", 0), 0u) << file;
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << file;
  }
}

TEST_F(IconsTest, AfterOneFailedRequestNoIconIsAskedForAgain) {
  sim().error_for("GET USER * AVATAR *");
  login_and_sync();
  EXPECT_EQ(avatar_files(sim().received_commands()).size(), 1u);
  EXPECT_TRUE(e2e::contains(host().debug_lines("skype"), "Error: Protocol doesn't suppot AVATAR\n"));
  const std::vector<std::string> lines = host().debug_lines("skype");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.rfind("Updating buddy icon", 0) == 0; }),
            1);
  sim().clear_log();
  skype_update_buddy_icon(purple_find_buddy(acct_, "alice"));
  host().iterate(100);
  EXPECT_EQ(sim().received_commands(), Commands{});
}

TEST_F(IconsTest, OwnIconIsHandedOverByPathOrRemoved) {
  login_and_sync();
  PurpleConnection *gc = purple_account_get_connection(acct_);
  sim().clear_log();
  PurpleStoredImage *img = purple_imgstore_add(g_strdup("png"), 3, "me.png");
  skype_set_buddy_icon(gc, img);
  skype_set_buddy_icon(gc, nullptr);
  GCharPtr path(g_build_filename(purple_buddy_icons_get_cache_dir(), "me.png", nullptr));
  const Commands expected = {std::string("SET AVATAR 1 ") + path.get() + ":1", "SET AVATAR 1"};
  EXPECT_EQ(e2e::commands_after(host(), sim(), "SET AVATAR 1"), expected);
  purple_imgstore_unref(img);
}

}  // namespace

namespace {

// The files Skype writes pictures to are emptied and handed to the next
// fetches of a burst: a picture never shows as the icon of the next buddy.
class ReusedAvatarFiles : public IconsTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:alice]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:bob]\nONLINESTATUS=ONLINE\nAVATAR=1\n"
           "[user:carol]\nONLINESTATUS=OFFLINE\n"
           "[user:dave]\nONLINESTATUS=AWAY\n";
  }
  void TearDown() override {
    skype_buddy_sync_set_wave_size(0);
    IconsTest::TearDown();
  }
};

TEST_F(ReusedAvatarFiles, EachBuddyGetsOnlyItsOwnPicture) {
  // Two friends at a time: the fetch of a friend that begins as another's
  // ends takes that one's file (dave takes bob's, with bob's picture read).
  skype_buddy_sync_set_wave_size(2);
  login_and_sync();
  for (const auto &[name, has_picture] : std::vector<std::pair<const char *, bool>>{
           {"alice", true}, {"bob", true}, {"carol", false}, {"dave", false}}) {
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
