// SPDX-License-Identifier: GPL-2.0-or-later
// A buddy that an answer from Skype may find gone.
#include "contacts/buddy_ref.h"

SkypeBuddyRef::SkypeBuddyRef(PurpleBuddy *buddy) : buddy_(buddy) {
  if (buddy == nullptr) return;
  account_ = purple_buddy_get_account(buddy);
  if (const char *name = purple_buddy_get_name(buddy)) name_ = name;
  group_ = purple_buddy_get_group(buddy);
}

PurpleBuddy *SkypeBuddyRef::get() const {
  if (buddy_ == nullptr || account_ == nullptr) return nullptr;
  // One lookup in the group the buddy was last seen in (the group is only a
  // key, never read): the walk of every group below costs a lookup per group,
  // per answer, which a list of 20,000 friends in 200 groups feels. A buddy
  // that moved, or was not in a group yet, takes the walk.
  if (!name_.empty() && group_ != nullptr &&
      purple_find_buddy_in_group(account_, name_.c_str(), group_) == buddy_)
    return buddy_;
  GSList *found = purple_find_buddies(account_, name_.c_str());
  const bool listed = g_slist_find(found, buddy_) != nullptr;
  g_slist_free(found);
  if (!listed) return nullptr;
  group_ = purple_buddy_get_group(buddy_);
  return buddy_;
}

PurpleConnection *SkypeBuddyRef::connection() const {
  return account_ != nullptr ? purple_account_get_connection(account_) : nullptr;
}
