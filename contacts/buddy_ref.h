// SPDX-License-Identifier: GPL-2.0-or-later
// A buddy that an answer from Skype may find gone: a request's handler keeps
// the buddy's account and name, and uses the buddy only while the account's
// buddy list still holds it.
#pragma once

#include <account.h>
#include <blist.h>
#include <connection.h>

#include <functional>
#include <string>

class SkypeBuddyRef {
 public:
  explicit SkypeBuddyRef(PurpleBuddy *buddy);
  // The buddy, or NULL when it is no longer in the list.
  PurpleBuddy *get() const;
  const std::string &name() const { return name_; }
  PurpleAccount *account() const { return account_; }
  // The owner of the buddy's requests: its account's connection, so that
  // they end with it.
  PurpleConnection *connection() const;

 private:
  PurpleAccount *account_ = nullptr;
  std::string name_;
  PurpleBuddy *buddy_ = nullptr;
  // Where the buddy was last seen, for a quick check (see get()).
  mutable PurpleGroup *group_ = nullptr;
};

// The end of one step of refreshing a buddy: `answered` is false when Skype
// let a question run out of time (later questions would only wait too).
using SkypeRefreshDone = std::function<void(bool answered)>;
