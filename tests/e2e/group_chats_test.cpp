// SPDX-License-Identifier: GPL-2.0-or-later
// Group chats as a host's user meets them: joining by name (the join
// dialog, bitlbee's "chat add", libpurple's rejoin after a reconnect),
// bookmarked chats in the buddy list, titles, kicks and departures, missed
// messages in time order, member names, and the chat commands' lists.
#include "e2e_support.h"
#include "channel/skype_messaging.h"
#include "plugin/dispatcher.h"
#include "conversations/chats.h"

#include <cmds.h>
#include <conversation.h>
#include <roomlist.h>
#include <server.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kGarden = "#alice/$bob;c1";  // bookmarked; the user is not in it
constexpr const char *kPlans = "#testuser/$g1";    // the user's; missed messages
constexpr const char *kBanned = "#carol/$alice;b1";
constexpr const char *kSecret = "#bob/$carol;u1";   // the user's, with a topic
constexpr const char *kUntitled = "#bob/$carol;u2";  // the user's, without one

class GroupChatsTest : public e2e::LoggedInTest {
 protected:
  // The message numbers run against the timestamps: 5 ends in 300, 6 in 100, 7 in 200, and 8
  // belongs to another chat with 250, so showing them by number or chat by chat would give a wrong
  // order. Messages 9 and 10 are marked READ, so they stay out of the missed ones until a test
  // announces them with notify().
  std::string profile_path() override {
    return host::write_file(services(), "chats.ini", R"(
[profile]
handle=testuser
FULLNAME=Test User
[user:alice]
FULLNAME=Alice Liddell
ONLINESTATUS=ONLINE
[user:bob]
FULLNAME=Bob Builder
DISPLAYNAME=Bobby
[user:carol]
FULLNAME=Carol Singer
[chat:#alice/$bob;c1]
MEMBERS=alice bob carol
TOPIC=Garden party
FRIENDLYNAME=Garden Party Crew
BOOKMARKED=TRUE
[chat:#testuser/$g1]
MEMBERS=testuser alice bob
TOPIC=Plans
[chat:#carol/$alice;b1]
MEMBERS=carol alice
SIM_BANNED=testuser
[chat:#alice/$testuser;d1]
MEMBERS=alice testuser
[chat:#bob/$carol;u1]
MEMBERS=bob carol testuser
TOPIC=Secret plans
[chat:#bob/$carol;u2]
MEMBERS=bob carol testuser
[message:5]
CHATNAME=#testuser/$g1
FROM_HANDLE=bob
BODY=newest
TIMESTAMP=1500000300
STATUS=RECEIVED
[message:6]
CHATNAME=#testuser/$g1
FROM_HANDLE=alice
BODY=oldest
TIMESTAMP=1500000100
STATUS=RECEIVED
[message:7]
CHATNAME=#testuser/$g1
FROM_HANDLE=bob
BODY=middle
TIMESTAMP=1500000200
STATUS=RECEIVED
[message:8]
CHATNAME=#alice/$testuser;d1
FROM_HANDLE=alice
BODY=while away
TIMESTAMP=1500000250
STATUS=RECEIVED
[message:9]
CHATNAME=#testuser/$g1
FROM_HANDLE=alice
TYPE=LEFT
LEAVEREASON=USER_NOT_FOUND
STATUS=READ
[message:10]
CHATNAME=#testuser/$g1
FROM_HANDLE=testuser
TYPE=SETTOPIC
BODY=Set on my phone
STATUS=READ
)");
  }
  // The first test reads the commands of the login itself, to check that the friends were searched
  // before the missed messages, so that log has to survive the setup.
  bool clear_login_commands() const override { return false; }

  void SetUp() override {
    e2e::LoggedInTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with no usable connection.
    if (HasFatalFailure()) return;
    gc_ = purple_account_get_connection(acct_);
    // The missed messages come once the buddy list is in place.
    ASSERT_TRUE(host().run_until([&] { return shown_text("|newest"); })) << host().dump_events();
    // The missed messages are what opens this conversation, so the lookup works only after the
    // wait above. "newest" has the latest timestamp, so with the messages in time order the older
    // ones are in by then too.
    plans_ = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, kPlans, acct_);
    ASSERT_NE(plans_, nullptr);
  }

  // Feeds one line to the plugin as if Skype had sent it. The handler gets a heap copy, which is
  // not freed here.
  void notify(const std::string &text) { skype_handle_received_message(g_strdup(text.c_str())); }

  // Lines end in the message text after a "|", so a suffix such as "|newest" matches whatever the
  // chat and the sender are.
  bool shown_text(const std::string &suffix) {
    for (const std::string &line : host().texts("shown"))
      if (e2e::ends_with(line, suffix)) return true;
    return false;
  }
  // Compares the whole line, chat and sender included, and gives false when the line has not come
  // by the deadline of run_until.
  bool wait_shown(const std::string &line) {
    return host().run_until([&] { return e2e::contains(host().texts("shown"), line); });
  }

  // Joins as a host does, with the components from chat_info_defaults, and
  // waits for Skype's answer: the chat shown, or the refusal told.
  void join(const char *name) {
    // Notices pile up over a test, so the count from before the join is what tells a new refusal
    // from an earlier one. On the second refused join, for example, the wait ends at two notices,
    // not at the one already there.
    const std::size_t notices = host().texts("notify").size();
    GHashTable *components = skype_chat_info_defaults(gc_, name);
    serv_join_chat(gc_, components);
    // The table still belongs to the caller after serv_join_chat, so it is destroyed here.
    g_hash_table_destroy(components);
    host().run_until([&] {
      PurpleConversation *conv = chat(name);
      // A conversation alone does not prove a join: the host may have opened it beforehand as
      // left, or it may not be tied to a Skype chat yet. The outcome of the wait is not returned,
      // so callers check the chat or the notices themselves.
      return (conv != nullptr && skype_conversation_chat_name(conv) != nullptr &&
              !purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv))) ||
             host().texts("notify").size() > notices;
    });
  }
  PurpleConversation *chat(const char *name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, name, acct_);
  }
  // Gives nullptr both for someone who is not in the room and for a member without an alias.
  // EXPECT_STREQ takes a null pointer, so either case fails the comparison without a crash.
  static const char *alias_of(PurpleConversation *conv, const char *member) {
    PurpleConvChatBuddy *cb = purple_conv_chat_cb_find(PURPLE_CONV_CHAT(conv), member);
    return cb != nullptr ? cb->alias : nullptr;
  }

  // The line comes without the leading slash and serves as both the plain and the marked-up text.
  // The status tells whether the command was accepted here; a refusal by Skype comes later, as a
  // line in the chat.
  PurpleCmdStatus command(PurpleConversation *conv, const std::string &line) {
    gchar *error = nullptr;
    const PurpleCmdStatus status = purple_cmd_do_command(conv, line.c_str(), line.c_str(), &error);
    g_free(error);
    return status;
  }

  // Copies the title at the moment of the signal, so a title set later cannot hide a wrong first
  // one.
  static void record_title_cb(PurpleConversation *conv, gpointer title) {
    *static_cast<std::string *>(title) = purple_conversation_get_title(conv);
  }
  static void count_cb(PurpleConnection *, GHashTable *, gpointer count) { ++*static_cast<int *>(count); }

  // Belongs to one login: after a reconnect it has to be fetched again from the account before it
  // is used.
  PurpleConnection *gc_ = nullptr;
  // Outlives a disconnect, as libpurple keeps the conversation and marks it as left. The rejoin
  // test relies on the pointer staying the same.
  PurpleConversation *plans_ = nullptr;
};

TEST_F(GroupChatsTest, MissedMessagesComeAfterTheBuddyListInTimeOrderWithAliases) {
  Lines missed;
  for (const std::string &line : host().texts("message"))
    if (line.find("|recv|") != std::string::npos) missed.push_back(line);
  // The order runs across chats: 100, 200, 250, 300. Message 8 comes from a dialog, so it lands in
  // the conversation with alice and not under its chat name. These events name senders by handle,
  // while the "shown" ones below use aliases.
  EXPECT_EQ(missed, (Lines{std::string(kPlans) + "|alice|recv|1500000100|oldest",
                           std::string(kPlans) + "|bob|recv|1500000200|middle",
                           "alice|alice|recv|1500000250|while away",
                           std::string(kPlans) + "|bob|recv|1500000300|newest"}));
  // Shown under the buddies' aliases, which the synchronisation set first.
  EXPECT_TRUE(e2e::contains(host().texts("shown"), std::string(kPlans) + "|Bobby|newest"));
  EXPECT_TRUE(e2e::contains(host().texts("shown"), "alice|Alice Liddell|while away"));
  const Lines commands = sim().received_commands();
  // Other commands may stand between the two; what counts is that the search for friends comes
  // first, since the aliases come from it.
  EXPECT_TRUE(host::contains_in_order(commands, {"SEARCH FRIENDS", "SEARCH MISSEDCHATMESSAGES"}));
  // The members are listed by their aliases too.
  EXPECT_STREQ(alias_of(plans_, "bob"), "Bobby");
  EXPECT_STREQ(alias_of(plans_, "alice"), "Alice Liddell");
}

TEST_F(GroupChatsTest, TheJoinDialogHoldsTheChatNameAndHostsFillItIn) {
  GList *info = skype_join_chat_info(gc_);
  // An ASSERT, because the next line reads the first element and an empty list is a null pointer.
  ASSERT_EQ(g_list_length(info), 1u);
  const auto *entry = static_cast<proto_chat_entry *>(info->data);
  EXPECT_STREQ(entry->label, "Skype chat name (#.../$...)");
  EXPECT_STREQ(entry->identifier, "chat_id");
  EXPECT_TRUE(entry->required);
  EXPECT_FALSE(entry->is_int);
  EXPECT_FALSE(entry->secret);
  g_list_free_full(info, g_free);

  GHashTable *defaults = skype_chat_info_defaults(gc_, kGarden);
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(defaults, "chat_id")), kGarden);
  // The name comes back as a string of the caller's own, which GCharPtr frees, so it does not
  // depend on the table.
  GCharPtr name(skype_get_chat_name(defaults));
  EXPECT_STREQ(name.get(), kGarden);
  // bitlbee replaces entries of its own in the table it was given.
  g_hash_table_replace(defaults, const_cast<char *>("handle"), g_strdup("tester"));
  // The key put in above is a literal and the value a heap string, so this destroy works only with
  // a table that leaves its keys alone and frees its values.
  g_hash_table_destroy(defaults);
  // A null name gives an empty table rather than a null pointer, so the caller can look things up
  // in it and destroy it as usual.
  GHashTable *blank = skype_chat_info_defaults(gc_, nullptr);  // the dialog opened empty
  EXPECT_EQ(g_hash_table_size(blank), 0u);
  g_hash_table_destroy(blank);
}

TEST_F(GroupChatsTest, AJoinedChatOpensTitledWithItsMembersAndTopic) {
  std::string title_at_creation;
  purple_signal_connect(purple_conversations_get_handle(), "conversation-created", this,
                        PURPLE_CALLBACK(record_title_cb), &title_at_creation);
  join(kGarden);
  purple_signal_disconnect(purple_conversations_get_handle(), "conversation-created", this,
                           PURPLE_CALLBACK(record_title_cb));
  PurpleConversation *conv = chat(kGarden);
  ASSERT_NE(conv, nullptr) << host().dump_events();
  // Its id is its own: libpurple finds it by it.
  EXPECT_EQ(purple_find_chat(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(conv))), conv);
  EXPECT_STREQ(skype_conversation_chat_name(conv), kGarden);
  // Titled by its friendly name before any window was made for it.
  EXPECT_EQ(title_at_creation, "Garden Party Crew");
  EXPECT_STREQ(purple_conversation_get_title(conv), "Garden Party Crew");
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(conv)), "Garden party");
  EXPECT_TRUE(e2e::contains(host().texts("shown"),
                            std::string(kGarden) + "|" + kGarden + "|current topic is: Garden party"));
  for (const char *member : {"alice", "bob", "carol", "testuser"})
    EXPECT_NE(purple_conv_chat_cb_find(PURPLE_CONV_CHAT(conv), member), nullptr) << member;
  EXPECT_STREQ(alias_of(conv, "bob"), "Bobby");
  const Lines sim_chats = sim().request("CONSOLE chats");
  EXPECT_NE(sim_chats[0].find("MULTI_SUBSCRIBED members: alice bob carol testuser"), std::string::npos)
      << sim_chats[0];
  // Skype's report of the join adds no one twice.
  e2e::settle(host());
  EXPECT_EQ(g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv))), 4u);
}

TEST_F(GroupChatsTest, AJoinSkypeRefusesSaysWhyAndOpensNothing) {
  int failures = 0;
  purple_signal_connect(purple_conversations_get_handle(), "chat-join-failed", this,
                        PURPLE_CALLBACK(count_cb), &failures);
  struct Case {
    const char *name;
    const char *reason;
  };
  const Case cases[] = {
      {"#nobody/$none;1", "Skype said: Invalid chat name (error 105)"},
      {kBanned, "Skype said: User is banned from the chat (error 111)"},
      {"two words", "A Skype chat name is one word, such as #alice/$bob;1a2b3c."},
      {"#alice/$testuser;d1", "This chat is a dialog with one contact: write to the contact instead."},
  };
  // Finch opens the window (as left) before it asks the protocol to join.
  purple_conv_chat_left(PURPLE_CONV_CHAT(purple_conversation_new(PURPLE_CONV_TYPE_CHAT, acct_, cases[0].name)));
  for (const Case &c : cases) {
    join(c.name);
    EXPECT_TRUE(e2e::contains(host().texts("notify"), std::string("error|Join Chat|Could not join ") +
                                                          c.name + "|" + c.reason))
        << c.name << "\n" << host().dump_events();
    EXPECT_EQ(chat(c.name), nullptr) << c.name;
  }
  EXPECT_EQ(failures, 4);
  // Such a window, once joined, is the chat's, with an id of its own.
  purple_conv_chat_left(PURPLE_CONV_CHAT(purple_conversation_new(PURPLE_CONV_TYPE_CHAT, acct_, kGarden)));
  join(kGarden);
  ASSERT_NE(chat(kGarden), nullptr);
  EXPECT_FALSE(purple_conv_chat_has_left(PURPLE_CONV_CHAT(chat(kGarden))));
  EXPECT_EQ(purple_find_chat(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat(kGarden)))),
            chat(kGarden));
  purple_signal_disconnect(purple_conversations_get_handle(), "chat-join-failed", this,
                           PURPLE_CALLBACK(count_cb));
}

TEST_F(GroupChatsTest, TitlesFollowTheFriendlyNameElseTopicElseMembers) {
  EXPECT_STREQ(purple_conversation_get_title(plans_), "Plans");  // Skype's name: the topic
  sim().console("topic " + std::string(kPlans) + " alice Picnic on Sunday");
  // The title is turned into a std::string so that the texts are compared and not two pointers.
  ASSERT_TRUE(host().run_until(
      [&] { return std::string(purple_conversation_get_title(plans_)) == "Picnic on Sunday"; }));
  // The topic comes with the change's chat message, read after the new name.
  EXPECT_TRUE(host().run_until([&] {
    // g_strcmp0 accepts null, which the topic may be while none is set.
    return g_strcmp0(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(plans_)), "Picnic on Sunday") == 0;
  }));

  struct Case {
    const char *friendly, *topic, *members, *title;
  };
  // An empty string and a null pointer both count as no name. The third case leaves testuser out
  // of the title and uses the aliases of the others; in the last the user is the sole member,
  // nobody is left to name, and the chat's own name is used.
  const Case cases[] = {
      {"Crew", "Party", "alice bob", "Crew"},
      {"", "Party", "alice bob", "Party"},
      {"", "", "testuser alice bob carol", "Alice Liddell, Bobby, Carol Singer"},
      {nullptr, nullptr, "testuser", "#x/$y"},
  };
  for (const Case &c : cases) {
    // SkypeChatState takes members, topic and friendly name in that order, the reverse of the
    // order in Case.
    GCharPtr title(skype_chat_title(acct_, "#x/$y", SkypeChatState{c.members, c.topic, c.friendly}));
    EXPECT_STREQ(title.get(), c.title);
  }
}

TEST_F(GroupChatsTest, KicksAndDeparturesSayWhoAndTheReason) {
  // Taken once and used through a kick, a rejoin and a ban, which holds because each of these
  // keeps the same conversation.
  PurpleConvChat *plans = PURPLE_CONV_CHAT(plans_);
  notify("CHATMESSAGE 9 STATUS RECEIVED");  // alice left, a reason Skype gives as a code
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans +
                         "|Alice Liddell left the room (no such Skype user)."));
  sim().console("addmember " + std::string(kPlans) + " bob alice carol");
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans + "|Carol Singer entered the room."));
  // The first name after the chat is the one who acts and the second the one it happens to: here
  // bob removes carol, and below alice removes testuser.
  sim().console("kick " + std::string(kPlans) + " bob carol");
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans +
                         "|Carol Singer left the room (kicked by Bobby)."));
  EXPECT_FALSE(purple_conv_chat_has_left(plans));

  sim().console("kick " + std::string(kPlans) + " alice testuser");
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans + "|Alice Liddell kicked you from the chat."));
  EXPECT_TRUE(purple_conv_chat_has_left(plans));
  // The member list is emptied along with the left flag, so the window does not go on showing
  // people the user no longer shares a chat with.
  EXPECT_EQ(purple_conv_chat_get_users(plans), nullptr);

  // Joined again and banned.
  join(kPlans);
  ASSERT_TRUE(host().run_until([&] { return !purple_conv_chat_has_left(plans); }));
  EXPECT_EQ(purple_conv_chat_get_id(plans), 0);  // the same conversation
  sim().console("ban " + std::string(kPlans) + " bob testuser");
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans +
                         "|Bobby kicked you from the chat and banned you."));
  EXPECT_TRUE(purple_conv_chat_has_left(plans));

  // Leaving with /leave.
  join(kGarden);
  PurpleConversation *garden = chat(kGarden);
  ASSERT_NE(garden, nullptr);
  EXPECT_EQ(command(garden, "leave"), PURPLE_CMD_STATUS_OK);
  ASSERT_TRUE(wait_shown(std::string(kGarden) + "|" + kGarden + "|You left the chat."));
  // Leaving by command keeps the window open, marked as left and without members, as after a kick.
  EXPECT_TRUE(purple_conv_chat_has_left(PURPLE_CONV_CHAT(garden)));
  EXPECT_EQ(purple_conv_chat_get_users(PURPLE_CONV_CHAT(garden)), nullptr);
}

TEST_F(GroupChatsTest, TopicChangesFromTheUsersOtherDeviceAreShown) {
  notify("CHATMESSAGE 10 STATUS SENT");
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|Test User|Test User has changed the topic to: Set on my phone"))
      << host().dump_events();
  EXPECT_STREQ(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(plans_)), "Set on my phone");
  // One made here shows once, not again when Skype reports it.
  EXPECT_EQ(command(plans_, "topic Made here"), PURPLE_CMD_STATUS_OK);
  e2e::commands_after(host(), sim(), "ALTER CHAT " + std::string(kPlans) + " SETTOPIC Made here");
  e2e::settle(host());
  e2e::settle(host());
  int lines = 0;
  for (const std::string &line : host().texts("write"))
    if (e2e::ends_with(line, "has changed the topic to: Made here")) ++lines;
  EXPECT_EQ(lines, 1);
}

// Skype refuses a topic change of the user's only after a while: the topic
// it replaced comes back, unless a newer one came meanwhile (a contact's, or
// the user's own next change), which stands.
TEST_F(GroupChatsTest, ARefusedTopicChangeIsUndoneOnlyWhenNoNewerTopicCameMeanwhile) {
  PurpleConvChat *plans = PURPLE_CONV_CHAT(plans_);
  const int id = purple_conv_chat_get_id(plans);
  struct Case {
    const char *refused;  // the change Skype refuses, late
    const char *contact;  // a contact's topic meanwhile, or none
    const char *next;     // the user's next change meanwhile, or none
    const char *topic;    // the topic once the refusal came
  };
  const Case cases[] = {
      {"First try", nullptr, nullptr, "Plans"},
      {"Second try", "Picnic", nullptr, "Picnic"},
      {"Third try", nullptr, "Fourth try", "Fourth try"},
  };
  const std::string refusal = std::string(kPlans) + "|" + kPlans +
                              "|Could not change the topic: Skype said: simulated error (error 9901)";
  for (const Case &c : cases) {
    host().clear_events();
    sim().no_reply_for(std::string("ALTER CHAT * SETTOPIC ") + c.refused);
    // Requests are numbered in turn: the change takes the next number.
    const SkypeRequestId change = skype_request_later(nullptr, nullptr) + 1;
    skype_set_chat_topic(gc_, id, c.refused);
    EXPECT_STREQ(purple_conv_chat_get_topic(plans), c.refused);
    if (c.contact != nullptr) {
      sim().console("topic " + std::string(kPlans) + " alice " + c.contact);
      EXPECT_TRUE(host().run_until([&] { return g_strcmp0(purple_conv_chat_get_topic(plans), c.contact) == 0; }))
          << c.refused << "\n" << host().dump_events();
    }
    if (c.next != nullptr) skype_set_chat_topic(gc_, id, c.next);
    e2e::quiet(host(), sim());
    sim().inject("#" + std::to_string(change) + " ERROR 9901 simulated error");
    EXPECT_TRUE(host().run_until([&] { return e2e::contains(host().texts("write"), refusal); }))
        << c.refused << "\n" << host().dump_events();
    EXPECT_STREQ(purple_conv_chat_get_topic(plans), c.topic) << c.refused;
    sim().clear_rules();
  }
}

// Joining a chat whose conversation is open and not left (the join dialog,
// bitlbee's "chat add" for a channel it shows) leaves the conversation as it
// is: the same one with its id, the topic not announced again, the members
// not listed anew.
TEST_F(GroupChatsTest, JoiningAChatThatIsOpenLeavesItsConversationAsItIs) {
  join(kGarden);
  struct Case {
    const char *name;
    const char *topic;
    guint members;
  };
  const Case cases[] = {
      {kPlans, "Plans", 3},           // opened by its missed messages
      {kGarden, "Garden party", 4},  // opened by the user's join
  };
  const auto topic_line = [](const Case &c) {
    return std::string(c.name) + "|" + c.name + "|current topic is: " + c.topic;
  };
  for (const Case &c : cases)  // as they opened
    EXPECT_TRUE(e2e::contains(host().texts("write"), topic_line(c))) << c.name;
  for (const Case &c : cases) {
    PurpleConversation *open = chat(c.name);
    ASSERT_NE(open, nullptr) << c.name;
    const int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(open));
    host().clear_events();
    sim().clear_log();
    GHashTable *components = skype_chat_info_defaults(gc_, c.name);
    serv_join_chat(gc_, components);
    g_hash_table_destroy(components);
    // Skype lets the user in and is asked about the chat.
    e2e::commands_after(host(), sim(), std::string("GET CHAT ") + c.name + " FRIENDLYNAME");
    e2e::quiet(host(), sim());
    EXPECT_TRUE(e2e::contains(sim().received_commands(), std::string("ALTER CHAT ") + c.name + " JOIN"));
    EXPECT_EQ(chat(c.name), open) << c.name;
    EXPECT_EQ(purple_conv_chat_get_id(PURPLE_CONV_CHAT(open)), id) << c.name;
    EXPECT_FALSE(e2e::contains(host().texts("write"), topic_line(c))) << c.name << "\n" << host().dump_events();
    EXPECT_EQ(host().texts("chat"), Lines{}) << c.name;
    EXPECT_EQ(g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(open))), c.members) << c.name;
  }
}

TEST_F(GroupChatsTest, BookmarkedChatsAreInTheBuddyListByNameAndJoinFromThere) {
  PurpleChat *node = purple_blist_find_chat(acct_, kGarden);
  ASSERT_NE(node, nullptr) << host().dump_events();
  EXPECT_STREQ(purple_chat_get_name(node), "Garden Party Crew");
  EXPECT_EQ(purple_blist_find_chat(acct_, kPlans), nullptr);  // not bookmarked
  // These components belong to the buddy list node, so they are not destroyed here, unlike the
  // table in join().
  serv_join_chat(gc_, purple_chat_get_components(node));
  ASSERT_TRUE(host().run_until([&] { return chat(kGarden) != nullptr; }));
  PurpleConversation *conv = chat(kGarden);
  EXPECT_STREQ(purple_conversation_get_title(conv), "Garden Party Crew");
  // A name the user gives it there stands; Skype's new name does not replace it.
  purple_blist_alias_chat(node, "Our garden");
  notify(std::string("CHAT ") + kGarden + " FRIENDLYNAME Renamed in Skype");
  // The title is neither the user's alias nor Skype's new name: it stays what it was when the chat
  // was joined.
  EXPECT_STREQ(purple_conversation_get_title(conv), "Garden Party Crew");

  // A second login adds it no second time.
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return !purple_account_is_connected(acct_); }));
  host().clear_events();
  host().connect(acct_);
  ASSERT_TRUE(e2e::synced(host(), acct_));
  e2e::settle(host());
  int chats = 0;
  // Counts the chats of the whole list, so a second node under another name would show as well.
  // FALSE skips the nodes of offline accounts, which is why the count is taken after the new
  // login.
  for (PurpleBlistNode *n = purple_blist_get_root(); n != nullptr; n = purple_blist_node_next(n, FALSE))
    if (PURPLE_BLIST_NODE_IS_CHAT(n)) ++chats;
  EXPECT_EQ(chats, 1);
}

TEST_F(GroupChatsTest, ChatsOpenAtADisconnectAreJoinedAgainAfterIt) {
  join(kGarden);
  PurpleConversation *garden = chat(kGarden);
  ASSERT_NE(garden, nullptr);
  host().disconnect(acct_);
  ASSERT_TRUE(host().run_until([&] { return !purple_account_is_connected(acct_); }));
  EXPECT_TRUE(purple_conv_chat_has_left(PURPLE_CONV_CHAT(garden)));  // libpurple's doing
  // The first join has already sent the command checked at the end, so without clearing the log
  // that check would pass with no rejoin at all.
  sim().clear_log();
  host().connect(acct_);
  ASSERT_TRUE(e2e::synced(host(), acct_));
  // The disconnect destroyed the old connection, and join() uses gc_.
  gc_ = purple_account_get_connection(acct_);
  // What Pidgin does for the chats it wants to rejoin.
  for (PurpleConversation *conv : {garden, plans_}) join(purple_conversation_get_name(conv));
  for (PurpleConversation *conv : {garden, plans_}) {
    // The same pointer must come back: a second conversation for the chat would leave the user's
    // old window dead beside it.
    ASSERT_EQ(chat(purple_conversation_get_name(conv)), conv);
    EXPECT_FALSE(purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv)));
    // The comparison counts as 1 for plans_, so three members are expected there (testuser, alice,
    // bob) and four in the garden chat.
    EXPECT_EQ(g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv))), 4u - (conv == plans_));
  }
  EXPECT_TRUE(e2e::contains(sim().received_commands(), std::string("ALTER CHAT ") + kGarden + " JOIN"));
  // Usable again: what the user writes reaches the chat.
  purple_conv_chat_send(PURPLE_CONV_CHAT(garden), "back again");
  EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), std::string("CHATMESSAGE ") + kGarden + " back again"),
                            std::string("CHATMESSAGE ") + kGarden + " back again"));
}

TEST_F(GroupChatsTest, KickTakesNameListsAndAChatWithoutSkypeChatSaysItCannotSend) {
  sim().clear_log();
  struct Case {
    const char *line;
    PurpleCmdStatus status;
    const char *sent;  // "" for nothing
  };
  const Case cases[] = {
      // IRC's KICK with a reason: one member, the reason said once Skype kicked.
      {"kickban alice was rude", PURPLE_CMD_STATUS_OK, "ALTER CHAT %s KICKBAN alice"},
      {"kick alice, bob", PURPLE_CMD_STATUS_OK, "ALTER CHAT %s KICK alice, bob"},
      {"kick carol said so", PURPLE_CMD_STATUS_OK, "ALTER CHAT %s KICK carol"},  // refused: not said
      {"kick nobody.here", PURPLE_CMD_STATUS_OK, "ALTER CHAT %s KICK nobody.here"},
      {"kick ,, ", PURPLE_CMD_STATUS_FAILED, ""},
      {"kick bob, nobody.here", PURPLE_CMD_STATUS_FAILED, ""},  // a list names members only
  };
  Lines expected;
  for (const Case &c : cases) {
    EXPECT_EQ(command(plans_, c.line), c.status) << c.line;
    if (c.sent[0] != '\0') expected.push_back(GCharPtr(g_strdup_printf(c.sent, kPlans)).get());
  }
  // Skype's refusal, with its reason, where the command was typed.
  ASSERT_TRUE(wait_shown(std::string(kPlans) + "|" + kPlans +
                         "|Could not remove nobody.here from the chat: Skype said: No such chat "
                         "member (error 109)"))
      << host().dump_events();
  const std::string reason = std::string("CHATMESSAGE ") + kPlans + " was rude";
  e2e::commands_after(host(), sim(), reason);
  Lines sent;
  for (const std::string &c : sim().received_commands())
    if (c.rfind("ALTER CHAT", 0) == 0 || c.rfind("CHATMESSAGE", 0) == 0) sent.push_back(c);
  expected.insert(expected.begin() + 4, reason);
  e2e::quiet(host(), sim());
  EXPECT_FALSE(e2e::contains(sim().received_commands(), std::string("CHATMESSAGE ") + kPlans + " said so"));
  EXPECT_EQ(sent, expected);

  PurpleConversation *plain = serv_got_joined_chat(gc_, 77, "not-a-skype-chat");
  purple_conv_chat_send(PURPLE_CONV_CHAT(plain), "hello?");
  bool told = false;
  for (const std::string &line : host().texts("message"))
    if (line.rfind("not-a-skype-chat|", 0) == 0 &&
        e2e::ends_with(line, "|Not sent: this conversation shows no Skype chat."))
      told = line.find("|error|") != std::string::npos;
  EXPECT_TRUE(told) << host().dump_events();
}

// A chat that was open at the logout and that nothing joined again at the
// next login (bitlbee joins nothing by itself, and its new account object
// does not even own the old conversation): its next message opens it again
// on the new connection and shows there, and only then is marked seen.
TEST_F(GroupChatsTest, AMessageInAChatNotJoinedSinceTheLastLoginOpensItAgain) {
  struct Case {
    const char *name;
    bool new_account_object;  // bitlbee's way; else Pidgin's without a rejoin
  };
  PurpleAccount *account = acct_;
  for (const Case &c : {Case{"the same account", false}, Case{"a new account object", true}}) {
    SCOPED_TRACE(c.name);
    host().disconnect(account);
    ASSERT_TRUE(host().run_until([&] { return purple_account_is_disconnected(account); }));
    if (c.new_account_object) {
      // As bitlbee keeps them: the old object dropped from sight, not freed.
      purple_accounts_remove(account);
      account = host().new_account("testuser", false);
    }
    host().connect(account);
    ASSERT_TRUE(e2e::synced(host(), account));
    ASSERT_TRUE(e2e::quiet(host(), sim()));
    PurpleConnection *gc = purple_account_get_connection(account);
    sim().clear_log();
    const std::string text = std::string("after logging in with ") + c.name;
    const std::string id = sim().say_in_chat(kPlans, "alice", text);
    ASSERT_TRUE(host().run_until([&] { return shown_text("|" + text); })) << host().dump_events();
    PurpleConversation *conv =
        purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, kPlans, account);
    ASSERT_NE(conv, nullptr);
    EXPECT_NE(g_slist_find(gc->buddy_chats, conv), nullptr) << "not joined on the new connection";
    EXPECT_STREQ(skype_conversation_chat_name(conv), kPlans);
    EXPECT_TRUE(e2e::contains(e2e::commands_after(host(), sim(), "SET CHATMESSAGE " + id + " SEEN"),
                              "SET CHATMESSAGE " + id + " SEEN"));
  }
}

// A chat's title in its window and its name in the buddy list follow what
// Skype calls it (its friendly name, which Skype makes of a new topic), also
// for a chat the plugin put into the buddy list itself, and also for a
// change made while the user was away; a name the user gives the chat there
// stands.
TEST_F(GroupChatsTest, ABookmarksTitleFollowsSkypeUntilTheUserNamesIt) {
  PurpleChat *node = purple_blist_find_chat(acct_, kGarden);
  ASSERT_NE(node, nullptr);
  join(kGarden);
  PurpleConversation *garden = chat(kGarden);
  ASSERT_NE(garden, nullptr);
  const auto titled = [&](const char *window, const char *listed) {
    return host().run_until([&] {
      return g_strcmp0(purple_conversation_get_title(garden), window) == 0 &&
             g_strcmp0(purple_chat_get_name(node), listed) == 0;
    });
  };
  const auto relogin = [&] {
    host().disconnect(acct_);
    ASSERT_TRUE(host().run_until([&] { return !purple_account_is_connected(acct_); }));
    sim().console(std::string("topic ") + kGarden + " alice Picnic instead");
    host().connect(acct_);
    ASSERT_TRUE(e2e::synced(host(), acct_));
    gc_ = purple_account_get_connection(acct_);
    e2e::quiet(host(), sim());  // the bookmarks' answers
  };
  sim().console(std::string("topic ") + kGarden + " alice Tea at five");
  EXPECT_TRUE(titled("Tea at five", "Tea at five")) << host().dump_events();
  relogin();
  EXPECT_STREQ(purple_chat_get_name(node), "Picnic instead");
  join(kGarden);
  EXPECT_TRUE(titled("Picnic instead", "Picnic instead"));

  purple_blist_alias_chat(node, "Our garden");
  sim().console(std::string("topic ") + kGarden + " alice Rain");
  ASSERT_TRUE(host().run_until(
      [&] { return g_strcmp0(purple_conv_chat_get_topic(PURPLE_CONV_CHAT(garden)), "Rain") == 0; }));
  e2e::quiet(host(), sim());
  EXPECT_STREQ(purple_chat_get_name(node), "Our garden");
  EXPECT_STREQ(purple_conversation_get_title(garden), "Picnic instead");
  relogin();
  EXPECT_STREQ(purple_chat_get_name(node), "Our garden");
}

// libpurple titles a chat by its Skype name again when Pidgin redraws a
// chat the user left, and Skype may rename a chat with nothing to go by: the
// readable title stays.
TEST_F(GroupChatsTest, ALeftChatKeepsItsReadableTitle) {
  // A chat the user put into the buddy list without naming it: the plugin
  // names it there.
  purple_blist_add_chat(purple_chat_new(acct_, nullptr, skype_chat_info_defaults(gc_, kUntitled)), nullptr, nullptr);
  join(kUntitled);
  struct Case {
    const char *chat;
    const char *title;
  };
  const Case cases[] = {{kPlans, "Plans"}, {kUntitled, "Bobby, Carol Singer"}};
  for (const Case &c : cases) {
    PurpleConversation *conv = chat(c.chat);
    ASSERT_NE(conv, nullptr) << c.chat;
    EXPECT_EQ(command(conv, "leave"), PURPLE_CMD_STATUS_OK);
    ASSERT_TRUE(wait_shown(std::string(c.chat) + "|" + c.chat + "|You left the chat.")) << c.chat;
    purple_conversation_autoset_title(conv);  // as Pidgin does for a chat left
    EXPECT_STREQ(purple_conversation_get_title(conv), c.title);
    notify(std::string("CHAT ") + c.chat + " FRIENDLYNAME ");
    EXPECT_STREQ(purple_conversation_get_title(conv), c.title);
  }
  EXPECT_STREQ(purple_chat_get_name(purple_blist_find_chat(acct_, kUntitled)), "Bobby, Carol Singer");
}

// Finch makes a chat's window, titled by the name typed, before it asks to
// join, and never renames it: once Skype lets the user in, the chat shows
// in a new window, titled from its first moment.
TEST_F(GroupChatsTest, AWindowMadeBeforeTheJoinIsReplacedByATitledOne) {
  Lines created;
  void (*record)(PurpleConversation *, gpointer) = [](PurpleConversation *conv, gpointer titles) {
    static_cast<Lines *>(titles)->push_back(purple_conversation_get_title(conv));
  };
  purple_signal_connect(purple_conversations_get_handle(), "conversation-created", this,
                        PURPLE_CALLBACK(record), &created);
  purple_conv_chat_left(PURPLE_CONV_CHAT(purple_conversation_new(PURPLE_CONV_TYPE_CHAT, acct_, kSecret)));
  join(kSecret);
  purple_signal_disconnect(purple_conversations_get_handle(), "conversation-created", this,
                           PURPLE_CALLBACK(record));
  PurpleConversation *conv = chat(kSecret);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(created, (Lines{kSecret, "Secret plans"}));
  EXPECT_STREQ(purple_conversation_get_title(conv), "Secret plans");
  EXPECT_FALSE(purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv)));
  EXPECT_EQ(g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv))), 3u);
}

// The lines that say what a member did name the member as messages do: by
// the alias, the user by the account's.
TEST_F(GroupChatsTest, SystemLinesNameMembersByTheirAliases) {
  struct Case {
    const char *console;  // what a contact does, or none
    const char *command;  // what the user types, or none
    const char *line;
  };
  const Case cases[] = {
      {"topic #testuser/$g1 alice Lunch at one", nullptr, "Alice Liddell has changed the topic to: Lunch at one"},
      {nullptr, "topic Dinner", "Test User has changed the topic to: Dinner"},
      {nullptr, "kick bob", "Bobby left the room (kicked by Test User)."},
  };
  for (const Case &c : cases) {
    if (c.console != nullptr) sim().console(c.console);
    if (c.command != nullptr) {
      EXPECT_EQ(command(plans_, c.command), PURPLE_CMD_STATUS_OK) << c.command;
    }
    EXPECT_TRUE(host().run_until([&] { return shown_text(std::string("|") + c.line); })) << c.line << "\n"
                                                                                        << host().dump_events();
  }
}

// A message whose chat Skype does not describe (its members cannot be read)
// is shown at once, in a chat titled by its name; the chat gets its
// members, topic and title once Skype tells them: with the chat's next
// message, or in a report of its members.
TEST_F(GroupChatsTest, AMessageOfAChatSkypeDoesNotDescribeIsShownAndTheChatFilledInLater) {
  struct Case {
    const char *chat;
    bool reported;  // the members come in Skype's report, else with the next message
    const char *title;
  };
  const Case cases[] = {{kSecret, false, "Secret plans"}, {kUntitled, true, "Bobby, Carol Singer"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chat);
    sim().error_for(std::string("GET CHAT ") + c.chat + " *");
    sim().say_in_chat(c.chat, "bob", "first");
    ASSERT_TRUE(wait_shown(std::string(c.chat) + "|Bobby|first")) << host().dump_events();
    PurpleConversation *conv = chat(c.chat);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conversation_get_title(conv), c.chat);
    EXPECT_EQ(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)), nullptr);
    sim().clear_rules();
    if (c.reported) {
      notify(std::string("CHAT ") + c.chat + " MEMBERS bob carol testuser");
    } else {
      sim().say_in_chat(c.chat, "carol", "second");
      EXPECT_TRUE(wait_shown(std::string(c.chat) + "|Carol Singer|second"));
    }
    EXPECT_TRUE(host().run_until([&] { return g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv))) == 3; }))
        << host().dump_events();
    EXPECT_TRUE(host().run_until([&] { return g_strcmp0(purple_conversation_get_title(conv), c.title) == 0; }))
        << purple_conversation_get_title(conv);
    EXPECT_STREQ(alias_of(conv, "bob"), "Bobby");
  }
}

// The room list (Pidgin's Room List, bitlbee's "chat list") holds the chats
// the user took part in lately and those bookmarked, each once, by the
// Skype chat name that joins it, with its title and number of members;
// dialogs are left out. The one chosen there joins.
TEST_F(GroupChatsTest, TheRoomListHoldsRecentAndBookmarkedChatsAndJoinsTheChosenOne) {
  const auto rooms_of = [&](PurpleRoomlist *list) {
    EXPECT_TRUE(host().run_until([&] { return !purple_roomlist_get_in_progress(list); }));
    Lines rooms;
    for (GList *item = list->rooms; item != nullptr; item = item->next) {
      auto *room = static_cast<PurpleRoomlistRoom *>(item->data);
      GList *values = purple_roomlist_room_get_fields(room);
      rooms.push_back(std::string(purple_roomlist_room_get_name(room)) + "|" +
                      static_cast<const char *>(g_list_nth_data(values, 0)) + "|" +
                      static_cast<const char *>(g_list_nth_data(values, 1)) + "|" +
                      std::to_string(GPOINTER_TO_INT(g_list_nth_data(values, 2))));
    }
    return rooms;
  };
  PurpleRoomlist *list = purple_roomlist_get_list(gc_);
  ASSERT_NE(list, nullptr);
  purple_roomlist_ref(list);
  Lines fields;
  for (GList *item = purple_roomlist_get_fields(list); item != nullptr; item = item->next) {
    auto *field = static_cast<PurpleRoomlistField *>(item->data);
    fields.push_back(std::string(field->name) + "|" + purple_roomlist_field_get_label(field) + "|" +
                     (purple_roomlist_field_get_hidden(field) ? "hidden" : "shown"));
  }
  // bitlbee shows the field named "description" as the topic.
  EXPECT_EQ(fields, (Lines{"chat_id||hidden", "description|Title|shown", "members|Members|shown"}));
  EXPECT_EQ(rooms_of(list), (Lines{std::string(kPlans) + "|" + kPlans + "|Plans|3",
                                   std::string(kSecret) + "|" + kSecret + "|Secret plans|3",
                                   std::string(kUntitled) + "|" + kUntitled + "|Bobby, Carol Singer|3",
                                   std::string(kGarden) + "|" + kGarden + "|Garden Party Crew|3"}));
  GList *last = g_list_last(list->rooms);
  ASSERT_NE(last, nullptr);
  purple_roomlist_room_join(list, static_cast<PurpleRoomlistRoom *>(last->data));
  ASSERT_TRUE(host().run_until([&] { return chat(kGarden) != nullptr; }));
  EXPECT_STREQ(purple_conversation_get_title(chat(kGarden)), "Garden Party Crew");
  purple_roomlist_unref(list);

  // Joined, it is among the recent chats too, and listed once; without
  // Skype's recent chats, the bookmarked ones are; a list the host cancels
  // gets no more rooms.
  for (const bool refused : {false, true}) {
    if (refused) sim().error_for("SEARCH RECENTCHATS");
    list = purple_roomlist_get_list(gc_);
    purple_roomlist_ref(list);
    const Lines rooms = rooms_of(list);
    purple_roomlist_unref(list);
    const std::string garden = std::string(kGarden) + "|" + kGarden + "|Garden Party Crew|4";
    EXPECT_EQ(rooms, refused ? Lines{garden}
                             : (Lines{garden, std::string(kPlans) + "|" + kPlans + "|Plans|3",
                                      std::string(kSecret) + "|" + kSecret + "|Secret plans|3",
                                      std::string(kUntitled) + "|" + kUntitled + "|Bobby, Carol Singer|3"}));
  }
  sim().clear_rules();
  PurpleRoomlist *cancelled = purple_roomlist_get_list(gc_);
  purple_roomlist_ref(cancelled);
  purple_roomlist_cancel_get_list(cancelled);
  EXPECT_FALSE(purple_roomlist_get_in_progress(cancelled));
  e2e::quiet(host(), sim());
  EXPECT_EQ(cancelled->rooms, nullptr);
  purple_roomlist_unref(cancelled);
}

}  // namespace
