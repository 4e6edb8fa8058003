// The buddy list as a mirror of the Skype friend list, and buddy management.
#include "protocol/buddies.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "protocol/contacts_parsing.h"
#include "protocol/groups.h"
#include "protocol/i18n.h"
#include "protocol/icons.h"
#include "protocol/identity.h"
#include "protocol/presence.h"

#include <notify.h>
#include <prpl.h>

#include <cstring>
#include <memory>

namespace {

struct GSListDeleter {
  void operator()(GSList *list) const noexcept { g_slist_free(list); }
};
using BuddySnapshot = std::unique_ptr<GSList, GSListDeleter>;

struct GHashTableDeleter {
  void operator()(GHashTable *table) const noexcept { g_hash_table_destroy(table); }
};
using NameSet = std::unique_ptr<GHashTable, GHashTableDeleter>;

PurpleGroup *find_or_add_group(const char *name) {
  PurpleGroup *group = purple_find_group(name);
  if (group == nullptr) {
    group = purple_group_new(name);
    purple_blist_add_group(group, nullptr);
  }
  return group;
}

bool has_text(const char *text) { return text != nullptr && *text != '\0'; }

// One friend list entry: the buddy already listed, or a new one placed in its group.
PurpleBuddy *buddy_for_entry(PurpleAccount *acct, GSList *existing_friends, const char *entry) {
  GSList *found = g_slist_find_custom(existing_friends, entry, skype_slist_friend_search);
  if (found != nullptr) {
    auto *buddy = static_cast<PurpleBuddy *>(found->data);
    skype_debug_info("skype", "Buddy already in list: %s (%s)\n", purple_buddy_get_name(buddy),
                     entry);
    return buddy;
  }
  skype_debug_info("skype", "Buddy not in list %s\n", entry);
  PurpleBuddy *buddy = purple_buddy_new(acct, entry, nullptr);
  purple_blist_add_buddy(buddy, nullptr, skype_group_for_new_buddy(entry), nullptr);
  return buddy;
}

}  // namespace

PurpleGroup *skype_group_for_new_buddy(const char *name) {
  GCharPtr buddy_group_name(skype_get_group_name(skype_find_group_for_buddy(name)));
  // libpurple cannot make a group of an empty name.
  if (has_text(buddy_group_name.get())) return find_or_add_group(buddy_group_name.get());
  return find_or_add_group(name[0] == '+' ? "SkypeOut" : "Skype");
}

void skype_refresh_buddy(PurpleBuddy *buddy) {
  skype_update_buddy_status(buddy);
  skype_update_buddy_alias(buddy);
  purple_prpl_got_user_idle(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy), FALSE,
                            0);
  skype_update_buddy_icon(buddy);
}

void skype_buddy_free(PurpleBuddy *buddy) {
  if (buddy != nullptr) skype_set_buddy_status_text(buddy, nullptr);
}

void skype_remove_buddy_locally(PurpleBuddy *buddy) {
  skype_buddy_free(buddy);
  purple_blist_remove_buddy(buddy);
}

gboolean skype_set_buddies(gpointer acct_pointer) {
  auto *acct = static_cast<PurpleAccount *>(acct_pointer);
  if (acct == nullptr) return FALSE;
  GStrvPtr friends;
  {
    GCharPtr friends_text(skype_send_message("SEARCH FRIENDS"));
    friends = skype_split_reply_list(friends_text.get());
  }
  if (!friends) return FALSE;  // no reply, an error, or no list at all

  BuddySnapshot before(purple_find_buddies(acct, nullptr));
  g_slist_foreach(before.get(), skype_slist_friend_check, friends.get());
  before.reset();

  BuddySnapshot existing_friends(purple_find_buddies(acct, nullptr));
  // A name listed twice is handled once, so it never makes a second buddy.
  NameSet handled(g_hash_table_new(g_str_hash, g_str_equal));
  for (gchar **entry = friends.get(); *entry != nullptr; ++entry) {
    if (**entry == '\0' || !g_hash_table_add(handled.get(), *entry)) continue;
    skype_debug_info("skype", "Searching for friend %s\n", *entry);
    skype_refresh_buddy(buddy_for_entry(acct, existing_friends.get(), *entry));
  }

  // The own buddy is kept and refreshed even when Skype does not list it.
  const char *own_name = skype_get_account_username(acct);
  if (own_name != nullptr && !g_hash_table_contains(handled.get(), own_name)) {
    GSList *own = g_slist_find_custom(existing_friends.get(), own_name, skype_slist_friend_search);
    if (own != nullptr) skype_refresh_buddy(static_cast<PurpleBuddy *>(own->data));
  }

  skype_debug_info("skype", "Friends Count: %d\n", static_cast<int>(g_strv_length(friends.get())));
  return FALSE;
}

void skype_slist_friend_check(gpointer buddy_pointer, gpointer friends_pointer) {
  auto *buddy = static_cast<PurpleBuddy *>(buddy_pointer);
  auto **friends = static_cast<gchar **>(friends_pointer);
  if (buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  const char *own_name = skype_get_account_username(nullptr);
  if (own_name != nullptr && g_strcmp0(name, own_name) == 0) return;
  if (skype_list_contains(friends, name)) return;
  skype_debug_info("skype", "removing buddy %d with name %s\n",
                   static_cast<int>(g_direct_hash(buddy)), name);
  skype_remove_buddy_locally(buddy);
}

gint skype_slist_friend_search(gconstpointer buddy_pointer, gconstpointer buddyname_pointer) {
  auto *buddy = static_cast<const PurpleBuddy *>(buddy_pointer);
  auto *buddyname = static_cast<const char *>(buddyname_pointer);
  if (buddy == nullptr) return -1;
  if (buddyname == nullptr) return 1;
  if (buddy->name == nullptr) return -1;
  return std::strcmp(buddy->name, buddyname);
}

void skype_update_buddy_alias(PurpleBuddy *buddy) {
  if (buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  GCharPtr alias(skype_get_user_info(name, "DISPLAYNAME"));
  if (!has_text(alias.get())) alias.reset(skype_get_user_info(name, "FULLNAME"));
  alias.reset(skype_strip_controls(text_or_empty(alias)));
  if (has_text(alias.get())) purple_blist_server_alias_buddy(buddy, alias.get());
}

void skype_add_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group) {
  if (buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  // A name that is no Skype name is not asked about: it would change the command.
  GCharPtr online_status(skype_is_valid_name(name) ? skype_get_user_info(name, "ONLINESTATUS")
                                                   : g_strdup("UNKNOWN"));
  if (std::strcmp(text_or_empty(online_status), "UNKNOWN") == 0) {
    skype_remove_buddy_locally(buddy);
    purple_notify_message(gc, PURPLE_NOTIFY_MSG_ERROR, "Error", "User does not exist",
                          "The user does not exist in Skype", nullptr, nullptr);
    return;
  }
  // Skype adds the contact and asks it for authorisation with this text.
  skype_send_message_nowait("SET USER %s BUDDYSTATUS 2 %s", name,
                            _("Please authorize me so I can add you to my buddy list."));
  if (!has_text(purple_buddy_get_local_buddy_alias(buddy))) skype_update_buddy_alias(buddy);
  const char *group_name = group != nullptr ? purple_group_get_name(group) : nullptr;
  if (has_text(group_name)) skype_group_buddy(gc, name, nullptr, group_name);
  skype_add_permit(gc, name);
  skype_rem_deny(gc, name);
  // Skype may know the contact as online already; nothing else would say so.
  skype_update_buddy_status(buddy);
  skype_update_buddy_icon(buddy);
}

void skype_remove_buddy(PurpleConnection * /*gc*/, PurpleBuddy *buddy, PurpleGroup * /*group*/) {
  if (buddy == nullptr || !skype_is_valid_name(purple_buddy_get_name(buddy))) return;
  skype_send_message_nowait("SET USER %s BUDDYSTATUS 1", purple_buddy_get_name(buddy));
}

void skype_add_permit(PurpleConnection * /*gc*/, const char *who) {
  if (!skype_is_valid_name(who)) return;
  skype_send_message_nowait("SET USER %s ISAUTHORIZED TRUE", who);
}

void skype_rem_permit(PurpleConnection * /*gc*/, const char *who) {
  if (!skype_is_valid_name(who)) return;
  skype_send_message_nowait("SET USER %s ISAUTHORIZED FALSE", who);
}

void skype_add_deny(PurpleConnection * /*gc*/, const char *who) {
  if (!skype_is_valid_name(who)) return;
  skype_send_message_nowait("SET USER %s ISBLOCKED TRUE", who);
}

void skype_rem_deny(PurpleConnection * /*gc*/, const char *who) {
  if (!skype_is_valid_name(who)) return;
  skype_send_message_nowait("SET USER %s ISBLOCKED FALSE", who);
}

void skype_alias_buddy(PurpleConnection * /*gc*/, const char *who, const char *alias) {
  if (!skype_is_valid_name(who)) return;
  // A cleared alias clears the Skype display name.
  skype_send_message_nowait("SET USER %s DISPLAYNAME %s", who, alias != nullptr ? alias : "");
}
