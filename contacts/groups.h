// SPDX-License-Identifier: GPL-2.0-or-later
// Skype contact groups, tied to libpurple groups by equal display name.
#pragma once

#include <blist.h>
#include <connection.h>

#include "channel/skype_requests.h"

#include <functional>
#include <string>
#include <vector>

// Lookups in Skype's custom groups, in Skype's order: `done` runs on the
// main loop with the number of the first group of exactly that name (0 for
// none), or with the name of the first group that lists the buddy ("" for
// none), as libpurple stores group names.
void skype_find_group_with_name_then(PurpleConnection *gc, const std::string &name,
                                     std::function<void(int)> done);
void skype_group_for_new_buddy_then(PurpleConnection *gc, const std::string &buddy_name,
                                    std::function<void(const std::string &)> done);
void skype_group_buddy(PurpleConnection *gc, const char *who, const char *old_group,
                       const char *new_group);
// The same, and `done` runs once the last of its commands is sent.
void skype_group_buddy_then(PurpleConnection *gc, const char *who, const char *old_group,
                            const char *new_group, std::function<void()> done);
void skype_rename_group(PurpleConnection *gc, const char *old_name, PurpleGroup *group,
                        GList *moved_buddies);
void skype_remove_group(PurpleConnection *gc, PurpleGroup *group);

// One Skype contact group as the synchronisation reads it.
struct SkypeContactGroup {
  int number = 0;
  std::string name;
  std::vector<std::string> members;
};
// Every custom group with its display name and members, in Skype's order,
// as the synchronisation reads them: the group numbers of the reply to
// "SEARCH GROUPS CUSTOM" (entries that are no group number left out), the
// wave of queries for their members and names, and the groups its replies
// make (groups without a usable name left out).
std::vector<std::string> skype_contact_group_numbers(const std::string &group_list_reply);
std::vector<std::string> skype_contact_group_queries(const std::vector<std::string> &numbers);
std::vector<SkypeContactGroup> skype_contact_groups_from_wave(
    const std::vector<std::string> &numbers, const std::vector<SkypeReply> &replies);

// The dispatcher's handler of "GROUP <number> USERS <names>": the user
// changed a custom group's members in Skype. Listed buddies move into its
// libpurple group; buddies it no longer lists move to the next Skype group
// that lists them, or to their default group, as the synchronisation places
// them.
struct SkypeNotification;
void skype_handle_group_event(const SkypeNotification &n);

// The libpurple group of this name; a missing one is created at the end of
// the buddy list, so groups appear in the order they are first needed.
PurpleGroup *skype_blist_group(const char *name);
// Puts the buddy into `group` in the local list only: Skype already has it
// there, so nothing is sent.
void skype_move_buddy_locally(PurpleBuddy *buddy, PurpleGroup *group);
