// Skype contact groups, tied to libpurple groups by equal display name.
#pragma once

#include <blist.h>
#include <connection.h>

// Skype's side goes by group number, libpurple's by name; these lookups lead between the two.
int skype_find_group_with_name(const char *group_name_in);
int skype_find_group_for_buddy(const char *buddy_name);
gchar *skype_get_group_name(int group_number);
void skype_group_buddy(PurpleConnection *gc, const char *who, const char *old_group,
                       const char *new_group);
// `old_name` comes as text because libpurple has already renamed `group` when it calls a
// protocol's rename slot.
void skype_rename_group(PurpleConnection *gc, const char *old_name, PurpleGroup *group,
                        GList *moved_buddies);
void skype_remove_group(PurpleConnection *gc, PurpleGroup *group);
