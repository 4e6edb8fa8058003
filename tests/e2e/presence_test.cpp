// SPDX-License-Identifier: GPL-2.0-or-later
// Presence both ways: the commands for the own status and idle time, and
// the contacts' Skype status, status text and tooltip in libpurple.
#include "e2e_support.h"
#include "channel/glib_ptr.h"
#include "channel/skype_messaging_x11.h"
#include "contacts/buddies.h"
#include "contacts/presence.h"

#include <blist.h>
#include <notify.h>
#include <status.h>

namespace {

using Commands = std::vector<std::string>;

class PresenceTest : public e2e::LoggedInTest {
 protected:
  std::string profile_path() override { return host::write_file(services(), "p.ini", profile()); }

  virtual std::string profile() const {
    return "[profile]\nhandle=testuser\n"
           "[user:sam]\nONLINESTATUS=SKYPEME\nMOOD_TEXT=on <top> & happy\n"
           "[user:nadia]\nONLINESTATUS=NA\n"
           "[user:olga]\nONLINESTATUS=ONLINE\n"
           "[user:+4420]\nONLINESTATUS=SKYPEOUT\n"
           "[user:vera]\nONLINESTATUS=OFFLINE\nIS_VOICEMAIL_CAPABLE=TRUE\nIS_CF_ACTIVE=TRUE\n"
           "[user:fred]\nONLINESTATUS=OFFLINE\nIS_CF_ACTIVE=TRUE\n"
           "[user:nick]\nONLINESTATUS=OFFLINE\n"
           "[user:uma]\nONLINESTATUS=WEIRDWORD\n";
  }

  int friends() const override { return 8; }
  bool clear_login_commands() const override { return false; }

  PurpleBuddy *buddy(const char *name) { return purple_find_buddy(acct_, name); }

  std::string status_id(const char *name) {
    PurpleBuddy *b = buddy(name);
    if (b == nullptr) return "(no buddy)";
    return purple_status_get_id(purple_presence_get_active_status(purple_buddy_get_presence(b)));
  }

  std::string stored_text(const char *name) {
    const char *text = static_cast<const char *>(purple_buddy_get_protocol_data(buddy(name)));
    return text != nullptr ? text : "(null)";
  }

  std::string status_text(const char *name) {
    GCharPtr text(skype_status_text(buddy(name)));
    return text ? text.get() : "(null)";
  }

  Commands commands() { return sim().received_commands(); }
};

TEST_F(PresenceTest, ContactStatusesStatusTextsAndMoodQueries) {
  struct Case {
    const char *name;
    const char *status;
    const char *text;  // the stored status text
    bool mood_query;
  };
  const Case cases[] = {
      {"sam", "available", "on &lt;top&gt; &amp; happy", true},
      {"nadia", "extended_away", "", true},
      {"+4420", "available", "SkypeOut", false},
      {"vera", "offline", "Offline with Voicemail", false},
      {"fred", "offline", "Offline with Call Forwarding", false},
      {"nick", "offline", "(null)", false},
      {"uma", "offline", "(null)", false},  // an unknown word is reported as "unset", which no type has
  };
  const Commands seen = commands();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_id(c.name), c.status);
    EXPECT_EQ(stored_text(c.name), c.text);
    EXPECT_EQ(e2e::contains(seen, std::string("GET USER ") + c.name + " MOOD_TEXT"), c.mood_query);
  }
  EXPECT_FALSE(e2e::contains(seen, "GET USER vera IS_CF_ACTIVE"));  // voicemail said enough
  EXPECT_TRUE(e2e::contains(seen, "GET USER fred IS_CF_ACTIVE"));
}

TEST_F(PresenceTest, StatusTextFallsBackToTheStatusName) {
  EXPECT_EQ(status_text("sam"), "on &lt;top&gt; &amp; happy");
  EXPECT_EQ(status_text("olga"), "(null)");  // available, no mood
  sim().console("presence olga AWAY");
  ASSERT_TRUE(host().run_until([this] { return status_id("olga") == "away"; }));
  e2e::settle(host());  // the mood answer
  EXPECT_EQ(status_text("olga"), "Away");
  sim().clear_log();
  EXPECT_EQ(status_text("nick"), "(null)");  // offline, no mood: asked once, then known
  status_text("nick");
  // Asked in the background, without waiting for the answer.
  EXPECT_EQ(e2e::commands_after(host(), sim(), "GET USER nick MOOD_TEXT"),
            Commands{"GET USER nick MOOD_TEXT"});
  sim().clear_log();
  status_text("sam");  // a stored text answers without asking
  EXPECT_EQ(commands(), Commands{});
}

// The mood text asked for while the UI draws a buddy is the answer to that
// question, which Skype reports nowhere else; it becomes the status text.
// A buddy removed before the answer comes is left alone.
TEST_F(PresenceTest, AnAskedMoodTextIsShownFromItsAnswer) {
  skype_set_buddy_status_text(buddy("sam"), nullptr);
  EXPECT_EQ(status_text("sam"), "(null)");  // available: nothing to show yet
  EXPECT_TRUE(host().run_until([this] { return stored_text("sam") == "on &lt;top&gt; &amp; happy"; }))
      << host().dump_events();
  EXPECT_EQ(status_text("sam"), "on &lt;top&gt; &amp; happy");

  skype_set_buddy_status_text(buddy("sam"), nullptr);
  sim().freeze(true);
  status_text("sam");
  purple_blist_remove_buddy(buddy("sam"));
  sim().freeze(false);
  e2e::quiet(host(), sim());
  EXPECT_EQ(buddy("sam"), nullptr);
  EXPECT_TRUE(e2e::contains(commands(), "GET USER sam MOOD_TEXT"));
}

// What the UI was asked to draw: "<buddy>=<its status text then>".
std::vector<std::string> *drawn = nullptr;
void (*host_update)(PurpleBuddyList *, PurpleBlistNode *) = nullptr;
void recording_update(PurpleBuddyList *list, PurpleBlistNode *node) {
  if (PURPLE_BLIST_NODE_IS_BUDDY(node)) {
    const char *text = static_cast<const char *>(purple_buddy_get_protocol_data(PURPLE_BUDDY(node)));
    drawn->push_back(std::string(purple_buddy_get_name(PURPLE_BUDDY(node))) + "=" +
                     (text != nullptr ? text : "(null)"));
  }
  host_update(list, node);
}

// An offline note learned at a later login changes no status (the buddy was
// offline already), yet the UI must draw it.
TEST_F(PresenceTest, NotesOfOfflineBuddiesAreRedrawnAfterAReLogin) {
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([this] { return purple_account_is_disconnected(acct_); }));
  EXPECT_EQ(stored_text("vera"), "(null)");
  std::vector<std::string> seen;
  drawn = &seen;
  PurpleBlistUiOps *ops = purple_blist_get_ui_ops();
  host_update = ops->update;
  ops->update = recording_update;
  host().clear_events();
  host().connect(acct_);
  const bool synced = e2e::synced(host(), acct_);
  ops->update = host_update;
  ASSERT_TRUE(synced);
  EXPECT_TRUE(e2e::contains(seen, "vera=Offline with Voicemail")) << testing::PrintToString(seen);
  EXPECT_TRUE(e2e::contains(seen, "fred=Offline with Call Forwarding"));
}

std::vector<std::string> tooltip(PurpleBuddy *buddy) {
  PurpleNotifyUserInfo *info = purple_notify_user_info_new();
  skype_tooltip_text(buddy, info, TRUE);
  std::vector<std::string> out;
  for (GList *e = purple_notify_user_info_get_entries(info); e != nullptr; e = e->next) {
    auto *entry = static_cast<PurpleNotifyUserInfoEntry *>(e->data);
    out.push_back(std::string(purple_notify_user_info_entry_get_label(entry)) + "=" +
                  purple_notify_user_info_entry_get_value(entry));
  }
  purple_notify_user_info_destroy(info);
  return out;
}

TEST_F(PresenceTest, TooltipHasStatusAndMessageWhenThereIsOne) {
  EXPECT_EQ(tooltip(buddy("sam")),
            (std::vector<std::string>{"Status=Online", "Message=on &lt;top&gt; &amp; happy"}));
  EXPECT_EQ(tooltip(buddy("nick")), std::vector<std::string>{"Status=Offline"});
}

// Pidgin writes "Status: Offline" itself for an offline buddy.
class PidginPresence : public PresenceTest {
 protected:
  void SetUp() override {
    g_setenv("SKYPE_TEST_UI", "gtk-gaim", TRUE);
    PresenceTest::SetUp();
  }
};

TEST_F(PidginPresence, TooltipOfAnOfflineBuddyLeavesTheStatusToPidgin) {
  EXPECT_EQ(tooltip(buddy("sam")),
            (std::vector<std::string>{"Status=Online", "Message=on &lt;top&gt; &amp; happy"}));
  EXPECT_EQ(tooltip(buddy("nick")), std::vector<std::string>{});
  EXPECT_EQ(tooltip(buddy("vera")), std::vector<std::string>{"Message=Offline with Voicemail"});
}

TEST_F(PresenceTest, OwnStatusAndMoodCommands) {
  struct Case {
    const char *status_id;
    const char *command;
  };
  const Case cases[] = {
      {"away", "SET USERSTATUS AWAY"},       {"extended_away", "SET USERSTATUS NA"},
      {"unavailable", "SET USERSTATUS DND"}, {"invisible", "SET USERSTATUS INVISIBLE"},
      {"available", "SET USERSTATUS ONLINE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status_id);
    sim().clear_log();
    purple_account_set_status(acct_, c.status_id, TRUE, "message", "<b>out</b> &amp; about",
                              nullptr);
    EXPECT_EQ(e2e::commands_after(host(), sim(), "SET PROFILE MOOD_TEXT out & about"),
              (Commands{c.command, "SET PROFILE MOOD_TEXT out & about"}));
  }
}

// The Skype mood changes only when the user gives one or clears it: a
// status without a message (Away picked with an empty box) leaves the mood
// the user keeps in Skype alone. libpurple tells the two apart: a message
// cleared is an empty "message", none given is no "message" at all; and a
// message given here and then taken back takes its mood back with it, as
// long as Skype still has that one.
TEST_F(PresenceTest, TheMoodChangesOnlyWhenTheUserGivesOrClearsOne) {
  struct Case {
    const char *status_id;
    const char *message;               // nullptr: none given
    const char *mood_set_elsewhere;    // before the status, nullptr: none
    Commands commands;
  };
  const Case cases[] = {
      {"away", nullptr, nullptr, {"SET USERSTATUS AWAY"}},
      {"available", "<b>out</b> &amp; about", nullptr,
       {"SET USERSTATUS ONLINE", "SET PROFILE MOOD_TEXT out & about"}},
      {"away", nullptr, nullptr,
       {"SET USERSTATUS AWAY", "GET PROFILE MOOD_TEXT", "SET PROFILE MOOD_TEXT "}},
      {"available", "at lunch", nullptr, {"SET USERSTATUS ONLINE", "SET PROFILE MOOD_TEXT at lunch"}},
      {"away", "", nullptr, {"SET USERSTATUS AWAY", "SET PROFILE MOOD_TEXT "}},
      {"available", "back at three", nullptr,
       {"SET USERSTATUS ONLINE", "SET PROFILE MOOD_TEXT back at three"}},
      // Changed in Skype since: not the plugin's to take back.
      {"away", nullptr, "on the phone", {"SET USERSTATUS AWAY", "GET PROFILE MOOD_TEXT"}},
      // Applied directly: libpurple would disconnect.
      {"offline", nullptr, nullptr, {"SET USERSTATUS OFFLINE"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.status_id) + " " + (c.message ? c.message : "(no message)"));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    if (c.mood_set_elsewhere != nullptr)
      skype_channel_send(std::string("SET PROFILE MOOD_TEXT ") + c.mood_set_elsewhere);
    ASSERT_TRUE(e2e::settle(host()));
    sim().clear_log();
    if (std::string(c.status_id) == "offline")
      skype_set_status(acct_, purple_account_get_status(acct_, "offline"));
    else if (c.message == nullptr)
      purple_account_set_status(acct_, c.status_id, TRUE, nullptr);
    else
      purple_account_set_status(acct_, c.status_id, TRUE, "message", c.message, nullptr);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    EXPECT_EQ(e2e::commands_but_pings(sim()), c.commands);
  }
  // The mood the user set in Skype stands.
  EXPECT_TRUE(e2e::contains(sim().request("STATE"), "PROFILE MOOD_TEXT on the phone"))
      << testing::PrintToString(sim().request("STATE"));
}

// Pidgin draws a buddy's protocol icon from list_icon with the account alone,
// so a SkypeOut contact carries the SkypeOut icon as its emblem.
TEST_F(PresenceTest, SkypeOutContactsShowTheSkypeOutIcon) {
  PurplePluginProtocolInfo *prpl = e2e::protocol_info();
  ASSERT_NE(prpl->list_emblem, nullptr);
  EXPECT_STREQ(prpl->list_emblem(buddy("+4420")), "skypeout");
  EXPECT_EQ(prpl->list_emblem(buddy("sam")), nullptr);
  EXPECT_EQ(prpl->list_emblem(nullptr), nullptr);
  EXPECT_STREQ(prpl->list_icon(acct_, buddy("+4420")), "skypeout");
  EXPECT_STREQ(prpl->list_icon(acct_, nullptr), "skype");
}

TEST_F(PresenceTest, IdleTimesOfAnAvailableUser) {
  struct Case {
    int seconds;
    Commands commands;
  };
  const Commands base = {"SET AUTOAWAY OFF", "RESETIDLETIMER"};
  const Case cases[] = {
      {299, base},
      {300, {"SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS AWAY"}},
      {1199, {"SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS AWAY"}},
      {1200, {"SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS NA"}},
      {0, {"SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS ONLINE"}},
  };
  PurpleConnection *gc = purple_account_get_connection(acct_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds);
    sim().clear_log();
    skype_set_idle(gc, c.seconds);
    EXPECT_EQ(e2e::commands_after(host(), sim(), c.commands.back()), c.commands);
    ASSERT_TRUE(e2e::quiet(host(), sim()));  // and nothing after them
    EXPECT_EQ(e2e::commands_but_pings(sim()), c.commands);
  }
}

// Idle must not make an invisible user visible, nor end Do Not Disturb: a
// status the user chose other than Online stays through idle and back.
TEST_F(PresenceTest, IdleKeepsEveryOtherChosenStatus) {
  struct Case {
    const char *status_id;
    const char *userstatus;
  };
  PurpleConnection *gc = purple_account_get_connection(acct_);
  for (const Case &c : {Case{"invisible", "INVISIBLE"}, Case{"unavailable", "DND"},
                        Case{"away", "AWAY"}, Case{"extended_away", "NA"}}) {
    SCOPED_TRACE(c.status_id);
    purple_account_set_status(acct_, c.status_id, TRUE, nullptr);
    e2e::commands_after(host(), sim(), std::string("SET USERSTATUS ") + c.userstatus);
    sim().clear_log();
    for (int seconds : {600, 1500, 0}) skype_set_idle(gc, seconds);
    e2e::settle(host());
    const Commands sent = commands();
    for (const std::string &command : sent)
      EXPECT_NE(command.rfind("SET USERSTATUS", 0), 0u) << command;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "RESETIDLETIMER"), 3);
  }
  // Back to Online: idle works again, and its end restores Online.
  purple_account_set_status(acct_, "available", TRUE, nullptr);
  e2e::commands_after(host(), sim(), "SET USERSTATUS ONLINE");
  e2e::settle(host());  // the mood text after it
  sim().clear_log();
  skype_set_idle(gc, 600);
  skype_set_idle(gc, 0);
  EXPECT_EQ(e2e::commands_after(host(), sim(), "SET USERSTATUS ONLINE"),
            (Commands{"SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS AWAY",
                      "SET AUTOAWAY OFF", "RESETIDLETIMER", "SET USERSTATUS ONLINE"}));
}

class SkypeOutOffline : public PresenceTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n[user:+4420]\nONLINESTATUS=SKYPEOUT\n";
  }
  void SetUp() override {
    host::PluginTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = host().new_account("testuser");
    purple_account_set_bool(acct_, "skypeout_online", FALSE);
    host().connect(acct_);
    ASSERT_TRUE(e2e::synced(host(), acct_));
    e2e::settle(host());  // the answers to queries sent without waiting
  }
};

TEST_F(SkypeOutOffline, SkypeOutContactIsOfflineWithItsNote) {
  EXPECT_EQ(status_id("+4420"), "offline");
  EXPECT_EQ(stored_text("+4420"), "SkypeOut");
  EXPECT_FALSE(e2e::contains(commands(), "GET USER +4420 MOOD_TEXT"));
}

// A buddy's refresh asks a second question after the first one's answer (an
// offline buddy's voicemail, a missing display name's full name); a report
// that came in between is newer than what the first answer said.
class FollowUpAnswers : public PresenceTest {
 protected:
  std::string profile() const override {
    return "[profile]\nhandle=testuser\n"
           "[user:nick]\nONLINESTATUS=OFFLINE\n"
           "[user:dora]\nONLINESTATUS=ONLINE\nFULLNAME=Dora Full\n";
  }
  int friends() const override { return 2; }

  // The client answers `question`, then hangs; `between` changes it
  // meanwhile, until `changed` holds; then it answers the rest.
  void change_between(const std::string &question, const std::function<void()> &between,
                      const std::function<bool()> &changed) {
    ASSERT_TRUE(host().run_until([&] { return e2e::contains(commands(), question); }));
    between();
    ASSERT_TRUE(host().run_until(changed));
    sim().clear_rules();
    sim().freeze(false);
    ASSERT_TRUE(e2e::quiet(host(), sim()));
  }
};

TEST_F(FollowUpAnswers, NeverUndoAReportThatCameBetweenTheQuestions) {
  // The status: OFFLINE, then the voicemail question waits while nick comes
  // online; its answer must not make nick offline again.
  sim().clear_log();
  sim().freeze_after("GET USER nick ONLINESTATUS");
  sim().inject("USER nick ONLINESTATUS OFFLINE");
  // The report reaches the plugin before the voicemail answer, so its own
  // question goes out before the call-forwarding one.
  change_between("GET USER nick ONLINESTATUS", [&] { sim().console("presence nick ONLINE"); },
                 [] { return true; });
  EXPECT_EQ(status_id("nick"), "available");

  // The alias: no display name, then the full-name question waits while
  // dora gets one; its answer must not replace it.
  ASSERT_STREQ(purple_buddy_get_server_alias(buddy("dora")), "Dora Full");
  sim().clear_log();
  sim().freeze_after("GET USER dora DISPLAYNAME");
  skype_update_buddy_alias(buddy("dora"));
  change_between("GET USER dora DISPLAYNAME", [&] { sim().console("displayname dora Dee"); },
                 [&] {
                   return g_strcmp0(purple_buddy_get_server_alias(buddy("dora")), "Dee") == 0;
                 });
  EXPECT_STREQ(purple_buddy_get_server_alias(buddy("dora")), "Dee");
}

}  // namespace
