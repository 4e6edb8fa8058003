// SPDX-License-Identifier: GPL-2.0-or-later
// Skype contact groups, tied to libpurple groups by equal display name.
// Nothing is cached: every lookup asks the Skype client afresh, and its
// answer comes to a handler.
#include "contacts/groups.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/identity.h"
#include "channel/notification.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/i18n.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_requests.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

bool lists_member(std::string_view members, const char *buddy_name) {
  GStrvPtr names = skype_split_list(members);
  return skype_list_contains(names.get(), buddy_name);
}

// The group list, then `property` of one group after another until
// `matches` gives a number; `done` gets it (0 for none). An entry of the list
// that is no group number (empty, or anything but digits) names no group and
// is never put into a command.
using GroupMatch = std::function<int(const SkypeGroupReply &)>;
struct GroupSearch {
  PurpleConnection *gc;
  std::string property;
  GroupMatch matches;
  std::function<void(int)> done;
  GStrvPtr numbers;
  gchar **next = nullptr;
};

void ask_next_group(const std::shared_ptr<GroupSearch> &search) {
  while (*search->next != nullptr && skype_parse_group_number(*search->next) == 0) ++search->next;
  if (*search->next == nullptr) return search->done(0);
  const std::string query = std::string("GET GROUP ") + *search->next++ + " " + search->property;
  skype_request(search->gc, query, [search](const SkypeReply &reply) {
    const int found = search->matches(skype_parse_group_reply(reply.value_or_empty()));
    if (found != 0) return search->done(found);
    ask_next_group(search);
  });
}

void find_group_where(PurpleConnection *gc, const char *property, GroupMatch matches,
                      std::function<void(int)> done) {
  auto search = std::make_shared<GroupSearch>(
      GroupSearch{gc, property, std::move(matches), std::move(done), nullptr, nullptr});
  skype_request(gc, "SEARCH GROUPS CUSTOM", [search](const SkypeReply &reply) {
    search->numbers = skype_split_reply_list(reply.value_or_empty().c_str());
    if (!search->numbers) return search->done(0);
    search->next = search->numbers.get();
    ask_next_group(search);
  });
}

// Set while the synchronisation moves a buddy: libpurple reports the move
// back through the group_buddy slot, and Skype must not be told.
bool moving_locally = false;

}  // namespace

std::vector<std::string> skype_contact_group_numbers(const std::string &group_list_reply) {
  std::vector<std::string> numbers;
  GStrvPtr entries = skype_split_reply_list(group_list_reply.c_str());
  if (!entries) return numbers;
  for (gchar **number = entries.get(); *number != nullptr; ++number)
    // Only a group number goes into a command: any other entry could change it.
    if (skype_parse_group_number(*number) != 0) numbers.emplace_back(*number);
  return numbers;
}

std::vector<std::string> skype_contact_group_queries(const std::vector<std::string> &numbers) {
  std::vector<std::string> queries;
  for (const std::string &number : numbers) {
    queries.push_back("GET GROUP " + number + " USERS");
    queries.push_back("GET GROUP " + number + " DISPLAYNAME");
  }
  return queries;
}

std::vector<SkypeContactGroup> skype_contact_groups_from_wave(
    const std::vector<std::string> &numbers, const std::vector<SkypeReply> &replies) {
  std::vector<SkypeContactGroup> groups;
  for (std::size_t i = 0; i < numbers.size() && 2 * i + 1 < replies.size(); ++i) {
    const SkypeReply &users = replies[2 * i];
    const SkypeReply &name = replies[2 * i + 1];
    if (!name.ok()) continue;
    // As libpurple stores group names; an empty name is no group to go to.
    GCharPtr display_name(skype_strip_controls(name.value));
    if (*display_name == '\0') continue;
    SkypeContactGroup group;
    group.number = skype_parse_group_number(numbers[i]);
    group.name = display_name.get();
    if (users.ok()) {
      GStrvPtr members = skype_split_list(users.value);
      for (gchar **member = members.get(); *member != nullptr; ++member)
        if (**member != '\0') group.members.emplace_back(*member);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

PurpleGroup *skype_blist_group(const char *name) {
  PurpleGroup *group = purple_find_group(name);
  if (group != nullptr) return group;
  PurpleBlistNode *last = purple_blist_get_root();
  while (last != nullptr && purple_blist_node_get_sibling_next(last) != nullptr)
    last = purple_blist_node_get_sibling_next(last);
  group = purple_group_new(name);
  // Without an insertion point libpurple puts the group at the top.
  purple_blist_add_group(group, last);
  return group;
}

void skype_move_buddy_locally(PurpleBuddy *buddy, PurpleGroup *group) {
  moving_locally = true;
  purple_blist_add_buddy(buddy, nullptr, group, nullptr);
  moving_locally = false;
}

void skype_find_group_with_name_then(PurpleConnection *gc, const std::string &name,
                                     std::function<void(int)> done) {
  find_group_where(gc, "DISPLAYNAME",
                   [name](const SkypeGroupReply &group) {
                     return group.has_value && group.value == name ? group.number : 0;
                   },
                   std::move(done));
}

void skype_group_for_new_buddy_then(PurpleConnection *gc, const std::string &buddy_name,
                                    std::function<void(const std::string &)> done) {
  find_group_where(gc, "USERS",
                   [buddy_name](const SkypeGroupReply &group) {
                     return group.has_value && lists_member(group.value, buddy_name.c_str())
                                ? group.number
                                : 0;
                   },
                   [gc, done = std::move(done)](int number) {
                     if (number <= 0) return done(std::string());
                     skype_request(gc, "GET GROUP " + std::to_string(number) + " DISPLAYNAME",
                                   [done](const SkypeReply &reply) {
                                     const SkypeGroupReply group =
                                         skype_parse_group_reply(reply.value_or_empty());
                                     GCharPtr name(group.has_value ? skype_strip_controls(group.value)
                                                                   : g_strdup(""));
                                     done(name.get());
                                   });
                   });
}

namespace {

// "ALTER GROUP <number> ADDUSER <who>"; `done` learns whether Skype did it.
void add_to_group(PurpleConnection *gc, int number, const std::string &who,
                  const std::string &group, std::function<void(bool added)> done) {
  if (number == 0) return done(false);
  GCharPtr primary(g_strdup_printf(_("Could not add %s to the group %s"), who.c_str(), group.c_str()));
  skype_request_or_notify(gc, "ALTER GROUP " + std::to_string(number) + " ADDUSER " + who,
                          _("Groups"), primary.get(),
                          [done = std::move(done)](const SkypeReply &reply) { done(reply.ok()); });
}

void remove_from_group(PurpleConnection *gc, const std::string &who, const std::string &old_group,
                       const std::function<void()> &done) {
  skype_find_group_with_name_then(gc, old_group, [gc, who, old_group, done](int old_number) {
    if (old_number == 0) return done();
    GCharPtr primary(g_strdup_printf(_("Could not remove %s from the group %s"), who.c_str(),
                                     old_group.c_str()));
    skype_request_or_notify(gc, "ALTER GROUP " + std::to_string(old_number) + " REMOVEUSER " + who,
                            _("Groups"), primary.get(), [done](const SkypeReply &) { done(); });
  });
}

}  // namespace

void skype_group_buddy(PurpleConnection *gc, const char *who, const char *old_group,
                       const char *new_group) {
  skype_group_buddy_then(gc, who, old_group, new_group, [] {});
}

void skype_group_buddy_then(PurpleConnection *gc, const char *who, const char *old_group,
                            const char *new_group, std::function<void()> done) {
  if (moving_locally || !skype_is_valid_name(who) || new_group == nullptr) return done();
  // Into the new group (created first when Skype has none of that name),
  // then out of the old one, each step on the answers of the one before. A
  // contact that did not get into the new group stays in the old one.
  skype_find_group_with_name_then(
      gc, new_group,
      [gc, who = std::string(who), group = std::string(new_group),
       old = std::string(old_group != nullptr ? old_group : ""), has_old = old_group != nullptr,
       done = std::move(done)](int number) {
        const auto then_remove = [gc, who, old, has_old, done](bool added) {
          if (added && has_old) return remove_from_group(gc, who, old, done);
          done();
        };
        if (number != 0) return add_to_group(gc, number, who, group, then_remove);
        skype_request_or_notify(gc, "CREATE GROUP " + group, _("Groups"),
                                skype_notice_naming(_("Could not create the group %s"),
                                                    group.c_str()),
                                [gc, who, group, then_remove](const SkypeReply &reply) {
                                  add_to_group(gc, skype_parse_created_group(reply.value_or_empty()),
                                               who, group, then_remove);
                                });
      });
}

namespace {

// Set while a rename is undone: libpurple reports that rename back here.
bool undoing_rename = false;

// Skype has no group of the old name: the libpurple group (found by the name
// it has now) takes its old name back, through libpurple so that it is still
// found by that name.
void undo_rename(const std::string &old_name, const std::string &new_name) {
  PurpleGroup *group = purple_find_group(new_name.c_str());
  if (group == nullptr) return;
  undoing_rename = true;
  purple_blist_rename_group(group, old_name.c_str());
  undoing_rename = false;
}

}  // namespace

// The name of the group libpurple removed in this turn of the main loop.
// Renaming a group onto the name of another merges the two: libpurple moves
// the buddies over, removes the old group, telling remove_group, and only
// then tells rename_group, in the same turn.
struct SkypeRemovedGroup {
  std::string name;  // "" for none: libpurple has no group without a name
};

namespace {

void note_removed_group(PurpleConnection *gc, const char *name) {
  SkypeSession *session = skype_session_of(gc);
  if (session == nullptr || name == nullptr) return;
  session->removed_group.make().name = name;
  skype_session_later(*session, 0, [session] {
    if (auto *removed = skype_session_find(&SkypeSession::removed_group, session))
      removed->name.clear();
  });
}

// True when the rename from `old_name` merged that group into another one.
bool merged_away(PurpleConnection *gc, const char *old_name) {
  auto *removed = skype_session_find(&SkypeSession::removed_group, skype_session_of(gc));
  if (removed == nullptr || removed->name.empty() || removed->name != old_name) return false;
  removed->name.clear();
  return true;
}

}  // namespace

void skype_rename_group(PurpleConnection *gc, const char *old_name, PurpleGroup *group,
                        GList * /*moved_buddies*/) {
  if (old_name == nullptr || group == nullptr || undoing_rename) return;
  // A merge is done in Skype by then: the moves took the buddies into the
  // group of the new name and the removal deleted the old group. Nothing is
  // left to rename, nor to take the old name back: the group of the new
  // name keeps it, here and in Skype.
  if (merged_away(gc, old_name)) return;
  // Skype has no group of the old name, or refuses the rename: it is undone.
  skype_find_group_with_name_then(
      gc, old_name,
      [gc, old = std::string(old_name), now = std::string(purple_group_get_name(group))](int number) {
        if (number == 0) return undo_rename(old, now);
        skype_request_or_notify(gc, "SET GROUP " + std::to_string(number) + " DISPLAYNAME " + now,
                                _("Groups"),
                                skype_notice_naming(_("Could not rename the group %s"), old.c_str()),
                                [old, now](const SkypeReply &reply) {
                                  if (skype_refusal_to_tell(reply)) undo_rename(old, now);
                                });
      });
}

void skype_remove_group(PurpleConnection *gc, PurpleGroup *group) {
  if (group == nullptr) return;
  note_removed_group(gc, purple_group_get_name(group));
  // Nothing is sent for a group that Skype does not have.
  skype_find_group_with_name_then(gc, purple_group_get_name(group),
                                  [gc, name = std::string(purple_group_get_name(group))](int number) {
                                    if (number == 0) return;
                                    skype_request_or_notify(
                                        gc, "DELETE GROUP " + std::to_string(number), _("Groups"),
                                        skype_notice_naming(_("Could not delete the group %s"),
                                                            name.c_str()));
                                  });
}

namespace {

const char *default_group_of(const char *name) { return name[0] == '+' ? "SkypeOut" : "Skype"; }

// Buddies of the account in the libpurple group `group_name` whom `members`
// does not list.
std::vector<std::string> buddies_not_listed(PurpleAccount *account, const char *group_name,
                                            gchar **members, const char *own_name) {
  std::vector<std::string> names;
  GSList *buddies = purple_find_buddies(account, nullptr);
  for (GSList *item = buddies; item != nullptr; item = item->next) {
    auto *buddy = static_cast<PurpleBuddy *>(item->data);
    const char *name = purple_buddy_get_name(buddy);
    if (g_strcmp0(purple_group_get_name(purple_buddy_get_group(buddy)), group_name) == 0 &&
        g_strcmp0(name, own_name) != 0 && !skype_list_contains(members, name))
      names.emplace_back(name);
  }
  g_slist_free(buddies);
  return names;
}

// A buddy the group no longer lists, while it is still in it.
void leave_group(PurpleConnection *gc, const std::string &who, const std::string &group_name) {
  skype_group_for_new_buddy_then(gc, who, [gc, who, group_name](const std::string &next) {
    if (!skype_connection_alive(gc)) return;
    PurpleBuddy *buddy = purple_find_buddy(purple_connection_get_account(gc), who.c_str());
    if (buddy == nullptr ||
        g_strcmp0(purple_group_get_name(purple_buddy_get_group(buddy)), group_name.c_str()) != 0)
      return;
    const char *target = next.empty() ? default_group_of(who.c_str()) : next.c_str();
    if (group_name != target) skype_move_buddy_locally(buddy, skype_blist_group(target));
  });
}

}  // namespace

void skype_handle_group_event(const SkypeNotification &n) {
  if (n.gc == nullptr || n.part_count < 4 || std::strcmp(n.parts[2], "USERS") != 0) return;
  const int number = skype_parse_group_number(n.parts[1]);
  if (number == 0) return;
  const std::string group = std::to_string(number);
  PurpleConnection *gc = n.gc;
  // Only custom groups have libpurple groups, tied by their names.
  skype_query_wave(
      gc, {"GET GROUP " + group + " TYPE", "GET GROUP " + group + " DISPLAYNAME"},
      [gc, members = std::string(n.parts[3])](const std::vector<SkypeReply> &replies) {
        if (replies[0].value_or_empty() != "CUSTOM_GROUP") return;
        GCharPtr name(skype_strip_controls(replies[1].value_or_empty()));
        if (*name == '\0') return;
        PurpleAccount *account = purple_connection_get_account(gc);
        const char *own_name = skype_known_account_username();
        GStrvPtr listed = skype_split_list(members);
        for (gchar **member = listed.get(); *member != nullptr; ++member) {
          if (!skype_is_skype_name(*member)) continue;  // also an empty list's ""
          PurpleBuddy *buddy = purple_find_buddy(account, *member);
          if (buddy == nullptr || g_strcmp0(*member, own_name) == 0 ||
              g_strcmp0(purple_group_get_name(purple_buddy_get_group(buddy)), name.get()) == 0)
            continue;
          skype_debug_info("skype", "Moving buddy %s to group %s\n", *member, name.get());
          skype_move_buddy_locally(buddy, skype_blist_group(name.get()));
        }
        for (const std::string &gone : buddies_not_listed(account, name.get(), listed.get(), own_name))
          leave_group(gc, gone, name.get());
      });
}
