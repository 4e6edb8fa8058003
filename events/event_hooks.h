// What the notification handlers need from the buddy list and the
// conversations, which protocol/ keeps. The plugin's root fills the table in
// when libpurple loads the plugin, so events/ is written against its own
// table and the channel only, and protocol/ never against events/.
#pragma once

#include <account.h>
#include <blist.h>
#include <conversation.h>
#include <glib.h>

struct SkypeEventHooks {
  // Adds a buddy for a newly listed contact to its group (created when
  // missing) once Skype has told which, and refreshes it.
  void (*place_new_buddy)(PurpleAccount *account, const char *name) = nullptr;
  // The buddy's status, then its icon, from Skype's answers.
  void (*refresh_status_then_icon)(PurpleBuddy *buddy) = nullptr;
  // Status, alias, idle state and icon of a buddy, fetched from Skype.
  void (*refresh_buddy)(PurpleBuddy *buddy) = nullptr;
  // Takes the buddy out of the local list only.
  void (*remove_buddy_locally)(PurpleBuddy *buddy) = nullptr;
  // Skype reported the contact deleted (for a synchronisation under way).
  void (*friend_deleted)(PurpleAccount *account, const char *name) = nullptr;
  gboolean (*update_buddy_status)(PurpleBuddy *buddy) = nullptr;
  // Shows a new status text (g_free'd, taken over) with the current status.
  void (*show_buddy_status_text)(PurpleBuddy *buddy, gchar *text) = nullptr;
  void (*update_buddy_icon)(PurpleBuddy *buddy) = nullptr;
  // The Skype chat a conversation shows ("chat_id"), and tying one to it.
  const char *(*conversation_chat_name)(PurpleConversation *conv) = nullptr;
  void (*conversation_set_chat_name)(PurpleConversation *conv, const char *chat_name) = nullptr;
  // Opens a group chat's conversation under libpurple id `id` (or takes up
  // the one open) with its members (space-separated), topic and friendly name.
  PurpleConversation *(*open_group_chat)(PurpleConnection *gc, int id, const char *chat_name,
                                         const char *members, const char *topic,
                                         const char *friendly_name) = nullptr;
  // The id a chat the user has just joined takes; false when no join waits.
  bool (*take_join_id)(PurpleConnection *gc, const char *chat_name, int *id) = nullptr;
  // True once for a topic change the user made here (shown then already).
  bool (*take_own_topic_change)(PurpleConnection *gc, const char *chat_name,
                                const char *topic) = nullptr;
  // A Skype name as the user knows it: the buddy's alias, else the name.
  const char *(*member_display_name)(PurpleAccount *account, const char *name) = nullptr;
  // The chat's friendly name changed: its conversation's title follows.
  void (*follow_friendly_name)(PurpleConversation *conv, const char *friendly_name) = nullptr;
};

// Set once at plugin start-up, on the main thread.
void skype_events_set_hooks(const SkypeEventHooks &hooks);
const SkypeEventHooks &skype_event_hooks();
