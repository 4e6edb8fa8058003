// A buddy that an answer from Skype may find gone.
#include "protocol/buddy_ref.h"

// Keeps a buddy's account and a copy of its name beside the pointer. get() searches the account by
// that name and only compares addresses, so a buddy freed in the meantime is never dereferenced.
SkypeBuddyRef::SkypeBuddyRef(PurpleBuddy *buddy) : buddy_(buddy) {
  if (buddy == nullptr) return;
  account_ = purple_buddy_get_account(buddy);
  if (const char *name = purple_buddy_get_name(buddy)) name_ = name;
}

PurpleBuddy *SkypeBuddyRef::get() const {
  if (buddy_ == nullptr || account_ == nullptr) return nullptr;
  GSList *found = purple_find_buddies(account_, name_.c_str());
  const bool listed = g_slist_find(found, buddy_) != nullptr;
  g_slist_free(found);
  return listed ? buddy_ : nullptr;
}

PurpleConnection *SkypeBuddyRef::connection() const {
  return account_ != nullptr ? purple_account_get_connection(account_) : nullptr;
}
