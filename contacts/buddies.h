// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy list as a mirror of the Skype friend list, and buddy management.
#pragma once

#include <account.h>
#include <blist.h>
#include <connection.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_set>

// Synchronises the buddy list with the Skype friend list. The first step
// (friend list, removals, groups) runs at once; the friends are then placed
// in batches and refreshed, many at a time, from the main loop. Always FALSE.
gboolean skype_set_buddies(gpointer acct);
// Skype reported the contact deleted: a synchronisation that has not placed
// it yet leaves it out.
void skype_buddy_sync_drop_friend(PurpleAccount *acct, const char *name);
// TRUE from the start of a synchronisation until its last wave (of any
// account's session). A synchronisation is part of its account's session
// and ends with it.
bool skype_buddy_sync_active();
// Runs after each synchronisation that placed every friend, with every
// friend under its alias (the bookmarked chats and the missed messages are
// shown then). Set once by the plugin's root.
void skype_buddy_sync_set_done_hook(void (*done)(PurpleAccount *account));
// Seam for tests and benchmarks: friends refreshed at once (1: one friend
// at a time; 0: the default).
void skype_buddy_sync_set_wave_size(std::size_t friends);
// Seam for tests: friends placed per main-loop callback (0: as many as fit
// in a few milliseconds).
void skype_buddy_sync_set_batch_size(std::size_t friends);
// The removal step's check of one buddy: a buddy that is neither the own one
// nor named in `friends` is removed from the local list (Skype is not told).
// TRUE when it was removed.
bool skype_remove_unless_friend(PurpleBuddy *buddy,
                                const std::unordered_set<std::string_view> &friends,
                                const char *own_name);
gint skype_slist_friend_search(gconstpointer buddy_pointer, gconstpointer buddyname_pointer);
void skype_update_buddy_alias(PurpleBuddy *buddy);
void skype_add_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group);
void skype_remove_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group);
void skype_add_permit(PurpleConnection *gc, const char *who);
void skype_rem_permit(PurpleConnection *gc, const char *who);
void skype_add_deny(PurpleConnection *gc, const char *who);
void skype_rem_deny(PurpleConnection *gc, const char *who);
void skype_alias_buddy(PurpleConnection *gc, const char *who, const char *alias);

// For the protocol's buddy_free slot: frees the buddy's status text before
// libpurple frees the buddy.
void skype_buddy_free(PurpleBuddy *buddy);

// Shared with the contact events:
// A newly listed contact: once Skype has told its group, a buddy for it is
// added there (unless one was added meanwhile) and `placed` (may be empty)
// gets it. The group is its Skype contact group when it has one, else
// "SkypeOut" for a telephone number ("+..."), else "Skype"; created in the
// buddy list when missing.
void skype_place_new_buddy(PurpleAccount *account, const char *name,
                           std::function<void(PurpleBuddy *)> placed);
// The same, and the new buddy is refreshed.
void skype_place_and_refresh_new_buddy(PurpleAccount *account, const char *name);
// Status, alias, idle state and icon of a buddy, fetched from Skype; stops
// at the first query that runs out of time.
void skype_refresh_buddy(PurpleBuddy *buddy);
// The buddy's status and then its icon, each from Skype's answers.
void skype_refresh_status_then_icon(PurpleBuddy *buddy);
// Takes the buddy out of the local list only (Skype is not told).
void skype_remove_buddy_locally(PurpleBuddy *buddy);
