// SPDX-License-Identifier: GPL-2.0-or-later
// The buddy list as a mirror of the Skype friend list, and buddy management.
#include "contacts/buddies.h"

#include "channel/contacts_parsing.h"
#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/i18n.h"
#include "channel/identity.h"
#include "channel/refusals.h"
#include "channel/session.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/send_batch.h"
#include "channel/skype_requests.h"
#include "channel/threads.h"
#include "contacts/buddy_ref.h"
#include "contacts/groups.h"
#include "contacts/icons.h"
#include "contacts/presence.h"

#include <notify.h>
#include <signals.h>
#include <prpl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// What runs once a synchronisation has placed every friend (set by the root).
void (*sync_done_hook)(PurpleAccount *) = nullptr;

struct GSListDeleter {
  void operator()(GSList *list) const noexcept { g_slist_free(list); }
};
using BuddySnapshot = std::unique_ptr<GSList, GSListDeleter>;

bool has_text(const char *text) { return text != nullptr && *text != '\0'; }

const char *default_group_name(const char *name) { return name[0] == '+' ? "SkypeOut" : "Skype"; }

// ---- Refreshing buddies: status, alias, idle state and icon ----

// The full name as the alias, for a buddy without a display name; then
// `done`. A display name that came while it was asked (the alias is no
// longer `alias_before`) is newer and stays.
void alias_from_full_name(const SkypeBuddyRef &ref, std::string alias_before,
                          SkypeRefreshDone done) {
  skype_query_property(
      ref.connection(), "USER", ref.name().c_str(), "FULLNAME",
      [ref, alias_before = std::move(alias_before),
       done = std::move(done)](const SkypeReply &reply) {
        if (reply.outcome == SkypeOutcome::TimedOut) return done(false);
        PurpleBuddy *buddy = ref.get();
        if (buddy == nullptr) return done(true);
        const char *alias_now = purple_buddy_get_server_alias(buddy);
        if (alias_before != (alias_now != nullptr ? alias_now : "")) return done(true);
        GCharPtr full_name(skype_strip_controls(reply.value_or_empty()));
        // An alias set again, unchanged, would only have the saved list rewritten.
        if (has_text(full_name.get()) && g_strcmp0(alias_now, full_name.get()) != 0)
          purple_blist_server_alias_buddy(buddy, full_name.get());
        done(true);
      });
}

// The alias: the display name, else the full name; then `done`.
void refresh_alias(const SkypeBuddyRef &ref, SkypeRefreshDone done) {
  skype_query_property(
      ref.connection(), "USER", ref.name().c_str(), "DISPLAYNAME",
      [ref, done = std::move(done)](const SkypeReply &reply) {
        if (reply.outcome == SkypeOutcome::TimedOut) return done(false);
        PurpleBuddy *buddy = ref.get();
        if (buddy == nullptr) return done(true);
        GCharPtr alias(skype_strip_controls(reply.value_or_empty()));
        const char *alias_now = purple_buddy_get_server_alias(buddy);
        if (!has_text(alias.get()))
          return alias_from_full_name(ref, alias_now != nullptr ? alias_now : "", done);
        if (g_strcmp0(alias_now, alias.get()) != 0)
          purple_blist_server_alias_buddy(buddy, alias.get());
        done(true);
      });
}

// One buddy's refresh: the status (with its follow-up queries), the alias
// and the icon are asked at once, as none needs another's answer; the idle
// state is set at once. `done` runs once all three have ended, with FALSE
// when a question of any ran out of time.
void refresh_buddy(const SkypeBuddyRef &ref, SkypeRefreshDone done) {
  PurpleBuddy *buddy = ref.get();
  if (buddy == nullptr) return done(true);
  struct Join {
    int left;
    bool answered;
    SkypeRefreshDone done;
  };
  auto join = std::make_shared<Join>(Join{3, true, std::move(done)});
  const auto part_done = [join](bool answered) {
    join->answered = join->answered && answered;
    if (--join->left == 0) join->done(join->answered);
  };
  purple_prpl_got_user_idle(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy), FALSE,
                            0);
  skype_refresh_buddy_status(buddy, part_done);
  refresh_alias(ref, part_done);
  if (PurpleBuddy *listed = ref.get())
    skype_fetch_buddy_icon(listed, part_done);
  else
    part_done(true);
}

// ---- The synchronisation ----

// How many friends are refreshed at once: as one ends, the next begins, so
// that the client always has questions to answer. Their answers are handled
// in the hand-off's passes, between which the host draws, answers its user
// and dispatches notifications.
constexpr std::size_t kDefaultWaveFriends = 256;
std::size_t wave_friends = kDefaultWaveFriends;
// The friend list is read, stale buddies removed and friends placed in
// batches from main-loop callbacks, each batch working for about this long,
// so that a list of tens of thousands never holds the main loop; 0 friends
// per batch means the time decides.
constexpr auto kBatchBudget = std::chrono::milliseconds(8);
std::size_t batch_friends = 0;

using Clock = std::chrono::steady_clock;
using BuddiesByName = std::unordered_map<std::string, PurpleBuddy *>;
using GroupOfMember = std::unordered_map<std::string_view, const SkypeContactGroup *>;

// The stages in their order; those between two awaited answers run in
// batches, each from a main-loop callback of its own.
enum class SyncStage {
  Copies,      // the buddies and chats of this user's earlier account objects removed
  Friends,     // awaiting the friend list
  Listing,     // the friend list read into `friend_set` and `names`
  Removing,    // buddies that are no friends removed, the others indexed
  Forgetting,  // the friend list freed
  Groups,      // awaiting the contact groups
  Grouping,    // the groups' answers read into `groups` and `group_of`
  Needing,     // the groups the friends go into, created
  Placing,     // the friends placed
  Refreshing,  // the friends refreshed, a window of them at a time
};

// One batch's share of work: a count of friends when the tests set one,
// else the time.
class BatchBudget {
 public:
  BatchBudget() : until_(std::chrono::steady_clock::now() + kBatchBudget) {}
  // Counts one friend done; TRUE when the batch should end.
  bool spent() {
    ++done_;
    if (batch_friends != 0) return done_ >= batch_friends;
    return std::chrono::steady_clock::now() >= until_;
  }

 private:
  std::chrono::steady_clock::time_point until_;
  std::size_t done_ = 0;
};

// A synchronisation between its first step and its last wave.
struct SyncRun {
  PurpleAccount *account = nullptr;
  unsigned generation = 0;  // tells this run from a later one at the same address
  SyncStage stage = SyncStage::Copies;
  GStrvPtr friends;  // the friend list, until its names are taken and used
  std::size_t next_entry = 0;  // the next entry of `friends` to read
  // The non-empty entries of `friends`, for the removal of other buddies.
  std::unordered_set<std::string_view> friend_set;
  // The account's buddies when the friend list came, walked by the removal;
  // `gone` holds those that left the list meanwhile (their pointers may
  // belong to new buddies by now), which the removal passes over.
  BuddySnapshot before;
  GSList *next_before = nullptr;
  std::unordered_set<const PurpleBuddy *> gone;
  bool removing = false;  // the removal itself is taking a buddy out
  std::vector<std::string> names;  // the friends: placed in list order, then refreshed in their own
  std::size_t next_needing = 0;
  std::unordered_set<std::string_view> needed_groups;  // names owned by `groups` or constants
  std::size_t next_placed = 0;
  std::size_t next_refreshed = 0;
  std::size_t refreshing = 0;  // refreshes under way
  bool starting = false;       // refresh_more() is starting refreshes
  bool unanswered = false;     // a refresh met a time-out while they were started
  guint timer = 0;
  int listed = 0;  // entries of the friend list, empty ones included
  bool own_buddy_last = false;  // the last name is the own buddy, unlisted
  std::vector<std::string> group_numbers;  // the groups' wave, until it is read
  std::vector<SkypeReply> group_replies;
  std::size_t next_group = 0;
  std::vector<SkypeContactGroup> groups;  // reserved in full: `group_of` points into it
  GroupOfMember group_of;  // each member's first group in Skype's order
  // The account's buddies by name, kept current while the run lasts:
  // notifications between two batches or waves may add or remove buddies.
  BuddiesByName buddies;
  // Friends that Skype reported deleted before they were placed.
  std::unordered_set<std::string> dropped;
};
// Stops everything the run has under way: its timer, its buddy list
// signals, its requests (no handler of it runs again).
void stop_run(SyncRun &run) {
  if (run.timer != 0) purple_timeout_remove(run.timer);
  run.timer = 0;
  purple_signals_disconnect_by_handle(&run);
  skype_requests_cancel_owner(&run);
}

void free_run(SyncRun *run) {
  if (run == nullptr) return;
  stop_run(*run);
  delete run;
}

// Frees a batch of the container's elements; TRUE once it is empty. Tens
// of thousands of names take a while to free: a batch at a time, the host
// gets its turns in between.
template <typename Container>
bool free_elements(Container &elements, BatchBudget &budget) {
  while (!elements.empty()) {
    elements.erase(elements.begin());
    if (budget.spent()) return false;
  }
  Container().swap(elements);  // and the buckets
  return true;
}

bool free_names(std::vector<std::string> &names, BatchBudget &budget) {
  while (!names.empty()) {
    names.pop_back();
    if (budget.spent()) return false;
  }
  std::vector<std::string>().swap(names);
  return true;
}

bool free_groups(std::vector<SkypeContactGroup> &groups, BatchBudget &budget) {
  while (!groups.empty()) {
    if (!free_names(groups.back().members, budget)) return false;
    groups.pop_back();
  }
  return true;
}

// Frees a batch of the friend list's entries, from the last one on: what
// is left stays a list that its holder frees as a whole.
bool free_friend_list(GStrvPtr &friends, std::size_t &left, BatchBudget &budget) {
  if (!friends) return true;
  gchar **entries = friends.get();
  while (left > 0) {
    --left;
    g_free(entries[left]);
    entries[left] = nullptr;
    if (budget.spent()) return false;
  }
  friends.reset();
  return true;
}

// The friend list and the set made of it. TRUE once they are freed.
bool forget_friend_list(SyncRun &run, BatchBudget &budget) {
  std::size_t left = run.friends ? g_strv_length(run.friends.get()) : 0;
  return free_elements(run.friend_set, budget) && free_friend_list(run.friends, left, budget);
}

// A batch of what a run that has ended holds. TRUE once it holds nothing.
bool free_lists(SyncRun &run) {
  BatchBudget budget;
  return forget_friend_list(run, budget) && free_names(run.names, budget) &&
         free_elements(run.buddies, budget) && free_elements(run.group_of, budget) &&
         free_groups(run.groups, budget) && free_elements(run.dropped, budget);
}

}  // namespace

// The synchronisation under way, a part of the account's session: it ends
// with the session at the latest. A run that ended is freed in batches.
struct SkypeBuddySync {
  SyncRun *run = nullptr;
  SyncRun *ended = nullptr;  // being freed
  ~SkypeBuddySync() {
    free_run(run);
    free_run(ended);
  }
};

namespace {

SkypeBuddySync *sync_part_of(PurpleAccount *acct) {
  return skype_session_find(&SkypeSession::buddy_sync, skype_session_of_account(acct));
}

gboolean free_ended_cb(gpointer part_pointer) {
  auto *part = static_cast<SkypeBuddySync *>(part_pointer);
  SyncRun *run = part->ended;
  run->timer = 0;
  if (free_lists(*run)) {
    part->ended = nullptr;
    delete run;
  } else {
    run->timer = purple_timeout_add(0, free_ended_cb, part);
  }
  return FALSE;
}

void end_sync(SyncRun &run) {
  SkypeBuddySync *part = sync_part_of(run.account);
  if (part == nullptr || part->run != &run) return free_run(&run);
  part->run = nullptr;
  stop_run(run);
  free_run(part->ended);
  part->ended = &run;
  run.timer = purple_timeout_add(0, free_ended_cb, part);
}

// The client stopped answering: the remaining queries would only wait in vain.
void stop_sync_unanswered(SyncRun &run) {
  skype_debug_warning("skype", "Buddy list synchronisation stopped: the client does not answer\n");
  PurpleAccount *acct = run.account;
  end_sync(run);
  if (PurpleConnection *gc = purple_account_get_connection(acct))
    purple_connection_error(gc, _("Skype not responding"));
}

void buddy_added_cb(PurpleBuddy *buddy, gpointer run_pointer) {
  auto *run = static_cast<SyncRun *>(run_pointer);
  if (purple_buddy_get_account(buddy) != run->account) return;
  if (const char *name = purple_buddy_get_name(buddy)) run->buddies.emplace(name, buddy);
}

void buddy_removed_cb(PurpleBuddy *buddy, gpointer run_pointer) {
  auto *run = static_cast<SyncRun *>(run_pointer);
  if (purple_buddy_get_account(buddy) != run->account) return;
  if (run->before && !run->removing) run->gone.insert(buddy);
  const char *name = purple_buddy_get_name(buddy);
  if (name == nullptr) return;
  const auto found = run->buddies.find(name);
  if (found == run->buddies.end() || found->second != buddy) return;
  // Another buddy of the same name, in another group, takes its place.
  BuddySnapshot others(purple_find_buddies(run->account, name));
  for (GSList *node = others.get(); node != nullptr; node = node->next) {
    auto *other = static_cast<PurpleBuddy *>(node->data);
    if (other != buddy && skype_slist_friend_search(other, name) == 0) {
      found->second = other;
      return;
    }
  }
  run->buddies.erase(found);
}

// From the friend list on, the run follows the buddy list's changes: the
// buddies present then are indexed (or removed) in batches, the ones added
// later are indexed at once.
void watch_buddies(SyncRun &run) {
  run.buddies.clear();
  run.before.reset(purple_find_buddies(run.account, nullptr));
  run.next_before = run.before.get();
  void *blist = purple_blist_get_handle();
  purple_signal_connect(blist, "buddy-added", &run, PURPLE_CALLBACK(buddy_added_cb), &run);
  purple_signal_connect(blist, "buddy-removed", &run, PURPLE_CALLBACK(buddy_removed_cb), &run);
}

PurpleBuddy *listed_buddy(const SyncRun &run, const std::string &name) {
  const auto found = run.buddies.find(name);
  return found != run.buddies.end() ? found->second : nullptr;
}

// Reads one batch of the groups' answers, in Skype's order: each group,
// and each member's first group. TRUE when every group is read.
bool read_groups_batch(SyncRun &run) {
  BatchBudget budget;
  while (run.next_group < run.group_numbers.size()) {
    const std::size_t i = run.next_group++;
    const std::vector<std::string> number{run.group_numbers[i]};
    std::vector<SkypeReply> replies;
    if (2 * i + 1 < run.group_replies.size()) {
      replies.push_back(std::move(run.group_replies[2 * i]));
      replies.push_back(std::move(run.group_replies[2 * i + 1]));
    }
    for (SkypeContactGroup &group : skype_contact_groups_from_wave(number, replies)) {
      run.groups.push_back(std::move(group));
      for (const std::string &member : run.groups.back().members)
        run.group_of.emplace(member, &run.groups.back());
    }
    if (budget.spent()) return false;
  }
  std::vector<std::string>().swap(run.group_numbers);
  std::vector<SkypeReply>().swap(run.group_replies);
  return true;
}

const SkypeContactGroup *skype_group_of(const SyncRun &run, const std::string &name) {
  const auto found = run.group_of.find(name);
  return found != run.group_of.end() ? found->second : nullptr;
}

bool mirrors_a_skype_group(const std::vector<SkypeContactGroup> &groups, const char *name) {
  for (const SkypeContactGroup &group : groups)
    if (group.name == name) return true;
  return false;
}

// A listed buddy goes into its current Skype group; one in a group that
// mirrors a Skype group that no longer lists it goes to its default group;
// any other stays where the user put it (NULL).
const char *group_to_move_to(PurpleBuddy *buddy, const SkypeContactGroup *skype_group,
                             const std::vector<SkypeContactGroup> &groups) {
  const char *current = purple_group_get_name(purple_buddy_get_group(buddy));
  if (skype_group != nullptr) return skype_group->name == current ? nullptr : skype_group->name.c_str();
  if (current != nullptr && mirrors_a_skype_group(groups, current))
    return default_group_name(purple_buddy_get_name(buddy));
  return nullptr;
}

// The group a friend goes to: for a new buddy its Skype group or its default
// one; for a listed buddy the group to move it to, or NULL to leave it.
const char *target_group(const SyncRun &run, const std::string &name, PurpleBuddy *listed) {
  const SkypeContactGroup *skype_group = skype_group_of(run, name);
  if (listed != nullptr) return group_to_move_to(listed, skype_group, run.groups);
  return skype_group != nullptr ? skype_group->name.c_str() : default_group_name(name.c_str());
}

// The Skype groups that friends go into are created first, in Skype's order,
// so that the list shows them in that order whatever the friend list's order.
// Finds them for one batch of friends; TRUE once the groups are created.
bool create_needed_groups(SyncRun &run) {
  const char *own_name = skype_get_account_username(run.account);
  BatchBudget budget;
  while (run.next_needing < run.names.size()) {
    const std::string &name = run.names[run.next_needing++];
    if (g_strcmp0(name.c_str(), own_name) != 0) {
      if (const char *group = target_group(run, name, listed_buddy(run, name)))
        run.needed_groups.insert(group);
    }
    if (budget.spent()) return false;
  }
  for (const SkypeContactGroup &group : run.groups)
    if (run.needed_groups.count(group.name) != 0) skype_blist_group(group.name.c_str());
  run.needed_groups.clear();
  return true;
}

// Where one batch adds its buddies: after the last node of each group, found
// once per batch (notifications between batches may change the list), so
// adding a buddy never walks its group.
class GroupEnds {
 public:
  PurpleGroup *group(const char *name) {
    auto found = groups_.find(name);
    if (found == groups_.end()) found = groups_.emplace(name, skype_blist_group(name)).first;
    return found->second;
  }
  void add(PurpleBuddy *buddy, PurpleGroup *group) {
    auto end = ends_.find(group);
    if (end == ends_.end()) end = ends_.emplace(group, last_child(PURPLE_BLIST_NODE(group))).first;
    PurpleContact *contact = purple_contact_new();
    purple_blist_add_contact(contact, group, end->second);
    purple_blist_add_buddy(buddy, contact, group, nullptr);
    end->second = PURPLE_BLIST_NODE(contact);
  }
  // A buddy moved to the end of `group` by libpurple is that group's end now.
  void moved(PurpleBuddy *buddy, PurpleGroup *group) {
    ends_[group] = PURPLE_BLIST_NODE(purple_buddy_get_contact(buddy));
  }

 private:
  static PurpleBlistNode *last_child(PurpleBlistNode *group) {
    PurpleBlistNode *last = purple_blist_node_get_first_child(group);
    while (last != nullptr && purple_blist_node_get_sibling_next(last) != nullptr)
      last = purple_blist_node_get_sibling_next(last);
    return last;
  }
  std::unordered_map<std::string, PurpleGroup *> groups_;
  std::unordered_map<PurpleGroup *, PurpleBlistNode *> ends_;
};

void place_friend(SyncRun &run, const std::string &name, const char *own_name, GroupEnds &ends) {
  if (run.dropped.count(name) != 0) return;
  skype_debug_info("skype", "Searching for friend %s\n", name.c_str());
  PurpleBuddy *listed = listed_buddy(run, name);
  if (listed == nullptr) {
    skype_debug_info("skype", "Buddy not in list %s\n", name.c_str());
    PurpleGroup *group = ends.group(target_group(run, name, nullptr));
    ends.add(purple_buddy_new(run.account, name.c_str(), nullptr), group);
    return;
  }
  skype_debug_info("skype", "Buddy already in list: %s (%s)\n", purple_buddy_get_name(listed),
                   name.c_str());
  if (g_strcmp0(name.c_str(), own_name) == 0) return;
  if (const char *group_name = target_group(run, name, listed)) {
    skype_debug_info("skype", "Moving buddy %s to group %s\n", name.c_str(), group_name);
    PurpleGroup *group = ends.group(group_name);
    skype_move_buddy_locally(listed, group);
    ends.moved(listed, group);
  }
}

// Places the next friends, for one batch. TRUE when every friend is placed.
bool place_batch(SyncRun &run) {
  const char *own_name = skype_get_account_username(run.account);
  BatchBudget budget;
  GroupEnds ends;
  // The own buddy, when unlisted, is only refreshed: it is never placed.
  const std::size_t to_place = run.names.size() - (run.own_buddy_last ? 1 : 0);
  while (run.next_placed < to_place) {
    place_friend(run, run.names[run.next_placed++], own_name, ends);
    if (budget.spent()) break;
  }
  return run.next_placed >= to_place;
}

// The order friends are refreshed in: descending by name, as a host sees
// it without case. bitlbee keeps a channel's members sorted and finds each
// newcomer's place walking from the first member, and looks a member up the
// same way at each of its reports: friends coming online in descending
// order each go in first, and their next reports find them there. At
// 20,000 friends that is most of bitlbee's time in a login. Any order serves
// the other hosts. The own buddy, when unlisted, stays last.
void order_for_refresh(SyncRun &run) {
  const auto friends_end = run.names.end() - (run.own_buddy_last ? 1 : 0);
  std::sort(run.names.begin(), friends_end, [](const std::string &a, const std::string &b) {
    return g_ascii_strcasecmp(a.c_str(), b.c_str()) > 0;
  });
}

void schedule(SyncRun &run, guint interval_ms);

// Nothing waits for the client in the first step: the friend list, the
// group list and the groups' wave each come back to a handler.

void groups_read(SyncRun &run, const std::vector<std::string> &numbers,
                 const std::vector<SkypeReply> &replies) {
  for (const SkypeReply &reply : replies) {
    if (reply.outcome == SkypeOutcome::TimedOut) {
      stop_sync_unanswered(run);
      return;
    }
  }
  run.group_numbers = numbers;
  run.group_replies = replies;
  run.groups.reserve(numbers.size());
  run.stage = SyncStage::Grouping;
  schedule(run, 0);
}

void groups_listed(SyncRun &run, const SkypeReply &reply) {
  if (reply.outcome == SkypeOutcome::TimedOut) {
    stop_sync_unanswered(run);
    return;
  }
  // No usable group list: no groups, as before.
  std::vector<std::string> numbers = skype_contact_group_numbers(reply.value_or_empty());
  const std::vector<std::string> queries = skype_contact_group_queries(numbers);
  SyncRun *owner = &run;
  skype_query_wave(owner, queries, [owner, numbers](const std::vector<SkypeReply> &replies) {
    groups_read(*owner, numbers, replies);
  });
}

// The friend list. The buddy list is watched from here on, so that what
// notifications change in it before the removal comes to pass is kept.
void friends_listed(SyncRun &run, const SkypeReply &reply) {
  if (reply.outcome == SkypeOutcome::TimedOut) {
    stop_sync_unanswered(run);
    return;
  }
  // Asking again would only bring the same answer: the list stays as it is.
  if (reply.outcome == SkypeOutcome::TooLong)
    skype_notify_refusal(purple_account_get_connection(run.account), _("Buddy List"),
                         _("Could not read your Skype contacts"), reply);
  run.friends = skype_split_reply_list(reply.ok() ? reply.value.c_str() : nullptr);
  if (!run.friends) {  // a refusal, a lost client, or no list at all: nothing changes
    end_sync(run);
    return;
  }
  run.listed = static_cast<int>(g_strv_length(run.friends.get()));
  run.friend_set.reserve(static_cast<std::size_t>(run.listed));
  watch_buddies(run);
  run.stage = SyncStage::Listing;
  schedule(run, 0);
}

// Reads one batch of the friend list: every non-empty entry for the removal,
// and the friends to place and refresh, in list order, each once. TRUE when
// the list is read.
bool list_batch(SyncRun &run) {
  BatchBudget budget;
  for (gchar **entries = run.friends.get(); entries[run.next_entry] != nullptr;) {
    const char *entry = entries[run.next_entry++];
    // A name listed twice is handled once; a name that no Skype user can
    // have makes no buddy.
    if (*entry != '\0' && run.friend_set.insert(entry).second && skype_is_skype_name(entry))
      run.names.emplace_back(entry);
    if (budget.spent()) return false;
  }
  return true;
}

// Removes one batch of the buddies that are no friends and indexes the
// others by name. TRUE when every buddy of the snapshot is done.
bool remove_batch(SyncRun &run) {
  const char *own_name = skype_get_account_username(run.account);
  BatchBudget budget;
  while (run.next_before != nullptr) {
    auto *buddy = static_cast<PurpleBuddy *>(run.next_before->data);
    run.next_before = run.next_before->next;
    if (run.gone.count(buddy) != 0) continue;
    run.removing = true;
    const bool removed = skype_remove_unless_friend(buddy, run.friend_set, own_name);
    run.removing = false;
    if (!removed) {
      if (const char *name = purple_buddy_get_name(buddy)) run.buddies.emplace(name, buddy);
    }
    if (budget.spent()) return false;
  }
  run.before.reset();
  run.gone.clear();
  // The own buddy is kept and refreshed even when Skype does not list it.
  if (own_name != nullptr && !(skype_is_skype_name(own_name) && run.friend_set.count(own_name) != 0) &&
      listed_buddy(run, own_name) != nullptr) {
    run.names.emplace_back(own_name);
    run.own_buddy_last = true;
  }
  return true;
}

// An account object of this protocol and user other than the one
// synchronising, that libpurple does not list and that is not connected:
// the one an earlier login of a host like bitlbee left behind (it makes a
// new account object at every login and drops the old one with its
// buddies still in the list). Its buddies are copies of this account's.
bool is_left_behind(PurpleAccount *other, PurpleAccount *account) {
  if (other == nullptr || other == account || purple_account_get_connection(other) != nullptr)
    return false;
  if (g_strcmp0(purple_account_get_protocol_id(other), purple_account_get_protocol_id(account)) != 0)
    return false;
  if (g_list_find(purple_accounts_get_all(), other) != nullptr) return false;
  const std::string own(purple_normalize(account, purple_account_get_username(account)));
  return own == purple_normalize(other, purple_account_get_username(other));
}

bool is_copy(PurpleBlistNode *node, PurpleAccount *account) {
  if (PURPLE_BLIST_NODE_IS_BUDDY(node))
    return is_left_behind(purple_buddy_get_account(PURPLE_BUDDY(node)), account);
  if (PURPLE_BLIST_NODE_IS_CHAT(node))
    return is_left_behind(purple_chat_get_account(PURPLE_CHAT(node)), account);
  return false;
}

void remove_copy(PurpleBlistNode *node) {
  if (PURPLE_BLIST_NODE_IS_BUDDY(node)) skype_remove_buddy_locally(PURPLE_BUDDY(node));
  else purple_blist_remove_chat(PURPLE_CHAT(node));
}

// Removes one batch of the copies, walking the list from its start (nothing
// is held from one batch to the next, so nothing removed meanwhile is met
// again). TRUE when a whole walk found none left.
bool remove_copies_batch(SyncRun &run) {
  BatchBudget budget;
  PurpleBlistNode *group = purple_blist_get_root();
  while (group != nullptr) {
    PurpleBlistNode *next_group = group->next;
    for (PurpleBlistNode *entry = group->child; entry != nullptr;) {
      PurpleBlistNode *next_entry = entry->next;  // an emptied contact goes with its last buddy
      if (PURPLE_BLIST_NODE_IS_CONTACT(entry)) {
        for (PurpleBlistNode *buddy = entry->child; buddy != nullptr;) {
          PurpleBlistNode *next_buddy = buddy->next;
          if (is_copy(buddy, run.account)) {
            remove_copy(buddy);
            if (budget.spent()) return false;
          }
          buddy = next_buddy;
        }
      } else if (is_copy(entry, run.account)) {
        remove_copy(entry);
        if (budget.spent()) return false;
      }
      entry = next_entry;
    }
    group = next_group;
  }
  return true;
}

void ask_for_friends(SyncRun &run) {
  run.stage = SyncStage::Friends;
  SyncRun *owner = &run;
  skype_request(owner, "SEARCH FRIENDS",
                [owner](const SkypeReply &reply) { friends_listed(*owner, reply); });
}

void ask_for_groups(SyncRun &run) {
  run.stage = SyncStage::Groups;
  SyncRun *owner = &run;
  skype_request(owner, "SEARCH GROUPS CUSTOM",
                [owner](const SkypeReply &groups) { groups_listed(*owner, groups); });
}

void finish_sync(SyncRun &run) {
  skype_debug_info("skype", "Friends Count: %d\n", run.listed);
  PurpleAccount *account = run.account;
  end_sync(run);
  if (sync_done_hook != nullptr) sync_done_hook(account);
}

bool refreshed_all(const SyncRun &run) {
  return run.refreshing == 0 && run.next_refreshed >= run.names.size();
}

// Starts refreshes until the window is full or every friend has one; the
// run ends once the last one is done. Each refresh that ends starts the next.
void refresh_more(SyncRun &run) {
  if (run.starting) return;  // a refresh that ended at once: the loop below goes on
  run.starting = true;
  while (!run.unanswered && run.refreshing < wave_friends && run.next_refreshed < run.names.size()) {
    // The own buddy comes after every friend, alone, as it always did: the
    // client may refuse its picture, which ends icon fetching.
    if (run.own_buddy_last && run.next_refreshed + 1 == run.names.size() && run.refreshing > 0) break;
    // Looked up now: notifications meanwhile may have removed it.
    PurpleBuddy *buddy = listed_buddy(run, run.names[run.next_refreshed++]);
    if (buddy == nullptr) continue;
    ++run.refreshing;
    SyncRun *current = &run;
    PurpleAccount *account = run.account;
    refresh_buddy(SkypeBuddyRef(buddy), [account, current, generation = run.generation](bool answered) {
      // A run ended meanwhile (logout, a new run) takes no more.
      const SkypeBuddySync *part = sync_part_of(account);
      if (part == nullptr || part->run != current || current->generation != generation) return;
      --current->refreshing;
      if (!answered) current->unanswered = true;
      refresh_more(*current);
    });
  }
  run.starting = false;
  if (run.unanswered) return stop_sync_unanswered(run);
  if (refreshed_all(run)) finish_sync(run);
}

// Each step of a run in a main-loop callback of its own, so that between
// them the host draws and handles notifications.
gboolean sync_step_cb(gpointer run_pointer) {
  auto *run = static_cast<SyncRun *>(run_pointer);
  run->timer = 0;
  SkypeSendBatch batch;  // the first refreshes' requests go out in one write
  if (skype_client_unresponsive()) {
    stop_sync_unanswered(*run);
    return FALSE;
  }
  switch (run->stage) {
    case SyncStage::Copies:
      if (!remove_copies_batch(*run)) break;
      ask_for_friends(*run);
      return FALSE;
    case SyncStage::Friends:
    case SyncStage::Groups:
      return FALSE;  // their answers come to handlers
    case SyncStage::Listing:
      if (list_batch(*run)) run->stage = SyncStage::Removing;
      break;
    case SyncStage::Removing:
      if (remove_batch(*run)) run->stage = SyncStage::Forgetting;
      break;
    case SyncStage::Forgetting: {
      BatchBudget budget;
      if (!forget_friend_list(*run, budget)) break;
      ask_for_groups(*run);
      return FALSE;
    }
    case SyncStage::Grouping:
      if (read_groups_batch(*run)) run->stage = SyncStage::Needing;
      break;
    case SyncStage::Needing:
      if (run->names.empty()) {
        finish_sync(*run);
        return FALSE;
      }
      if (create_needed_groups(*run)) run->stage = SyncStage::Placing;
      break;
    case SyncStage::Placing:
      // Every friend is placed before the first refresh, so refreshes never
      // meet a friend that is still to come.
      if (place_batch(*run)) {
        order_for_refresh(*run);
        run->stage = SyncStage::Refreshing;
      }
      break;
    case SyncStage::Refreshing:
      refresh_more(*run);
      return FALSE;
  }
  schedule(*run, 0);
  return FALSE;
}

void schedule(SyncRun &run, guint interval_ms) {
  run.timer = purple_timeout_add(interval_ms, sync_step_cb, &run);
}

}  // namespace

bool skype_remove_unless_friend(PurpleBuddy *buddy,
                                const std::unordered_set<std::string_view> &friends,
                                const char *own_name) {
  if (buddy == nullptr) return false;
  const char *name = purple_buddy_get_name(buddy);
  if (own_name != nullptr && g_strcmp0(name, own_name) == 0) return false;
  if (name != nullptr && friends.count(name) != 0) return false;
  skype_debug_info("skype", "removing buddy %d with name %s\n",
                   static_cast<int>(g_direct_hash(buddy)), name);
  skype_remove_buddy_locally(buddy);
  return true;
}

void skype_place_new_buddy(PurpleAccount *account, const char *name,
                           std::function<void(PurpleBuddy *)> placed) {
  if (account == nullptr || name == nullptr) return;
  skype_group_for_new_buddy_then(
      purple_account_get_connection(account), name,
      [account, who = std::string(name), placed = std::move(placed)](const std::string &group_name) {
        // Another report may have added it meanwhile. A report about the
        // user that came before the own name was known does not make the
        // user their own buddy.
        if (purple_find_buddy(account, who.c_str()) != nullptr ||
            g_strcmp0(who.c_str(), skype_known_account_username()) == 0)
          return;
        // libpurple cannot make a group of an empty name.
        PurpleGroup *group = skype_blist_group(
            !group_name.empty() ? group_name.c_str() : default_group_name(who.c_str()));
        PurpleBuddy *buddy = purple_buddy_new(account, who.c_str(), nullptr);
        purple_blist_add_buddy(buddy, nullptr, group, nullptr);
        if (placed) placed(buddy);
      });
}

void skype_place_and_refresh_new_buddy(PurpleAccount *account, const char *name) {
  skype_place_new_buddy(account, name, skype_refresh_buddy);
}

void skype_refresh_status_then_icon(PurpleBuddy *buddy) {
  skype_refresh_buddy_status(buddy, [ref = SkypeBuddyRef(buddy)](bool answered) {
    if (answered) skype_fetch_buddy_icon(ref.get(), nullptr);
  });
}

void skype_refresh_buddy(PurpleBuddy *buddy) {
  if (buddy != nullptr) refresh_buddy(SkypeBuddyRef(buddy), [](bool) {});
}

void skype_buddy_free(PurpleBuddy *buddy) {
  if (buddy != nullptr) skype_set_buddy_status_text(buddy, nullptr);
}

void skype_remove_buddy_locally(PurpleBuddy *buddy) {
  skype_buddy_free(buddy);
  purple_blist_remove_buddy(buddy);
}

gboolean skype_set_buddies(gpointer acct_pointer) {
  skype_assert_main_thread("skype_set_buddies");
  auto *acct = static_cast<PurpleAccount *>(acct_pointer);
  if (acct == nullptr) return FALSE;
  SkypeSession *session = skype_session_begin(purple_account_get_connection(acct));
  if (session == nullptr) return FALSE;  // no connection: nothing to synchronise for
  SkypeBuddySync &part = session->buddy_sync.make();
  free_run(part.run);  // a new synchronisation replaces one still running
  static unsigned runs = 0;
  part.run = new SyncRun;
  part.run->account = acct;
  part.run->generation = ++runs;
  // Copies of the list left by earlier logins go first, in batches; the
  // friend list is asked for once they are gone, at once when there are none.
  if (remove_copies_batch(*part.run)) ask_for_friends(*part.run);
  else schedule(*part.run, 0);
  return FALSE;
}

bool skype_buddy_sync_active() {
  for (SkypeSession *session : skype_sessions()) {
    const SkypeBuddySync *part = skype_session_find(&SkypeSession::buddy_sync, session);
    if (part != nullptr && part->run != nullptr) return true;
  }
  return false;
}

void skype_buddy_sync_set_done_hook(void (*done)(PurpleAccount *account)) { sync_done_hook = done; }

void skype_buddy_sync_set_wave_size(std::size_t friends) {
  wave_friends = friends == 0 ? kDefaultWaveFriends : friends;
}

void skype_buddy_sync_set_batch_size(std::size_t friends) { batch_friends = friends; }

void skype_buddy_sync_drop_friend(PurpleAccount *acct, const char *name) {
  SkypeBuddySync *part = sync_part_of(acct);
  SyncRun *run = part != nullptr ? part->run : nullptr;
  if (run != nullptr && name != nullptr && run->stage <= SyncStage::Placing) run->dropped.insert(name);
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
  if (buddy != nullptr) refresh_alias(SkypeBuddyRef(buddy), [](bool) {});
}

namespace {

// The title of the notices that buddy operations give.
const char *buddy_list_title() { return _("Buddy List"); }

void user_does_not_exist(PurpleConnection *gc, PurpleBuddy *buddy) {
  if (buddy != nullptr) skype_remove_buddy_locally(buddy);
  purple_notify_message(gc, PURPLE_NOTIFY_MSG_ERROR, _("Error"), _("User does not exist"),
                        _("The user does not exist in Skype"), nullptr, nullptr);
}

// Skype did not let the add go on (it refused, did not answer or went
// away): the buddy leaves the list again, as it is no Skype contact.
void add_not_done(PurpleConnection *gc, const SkypeBuddyRef &ref, const SkypeReply &reply) {
  if (PurpleBuddy *buddy = ref.get()) skype_remove_buddy_locally(buddy);
  if (!skype_refusal_to_tell(reply)) return;
  skype_notify_refusal(
      gc, buddy_list_title(),
      skype_notice_naming(_("Could not add %s to your Skype contacts"), ref.name().c_str()).c_str(),
      reply);
}

void add_existing_user(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name);
void contact_added(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name,
                   bool new_contact);

// "SET USER <who> <setting>"; Skype's refusal, or no answer, is told with
// `primary` (which names the user). `then` gets every outcome.
void set_user(PurpleConnection *gc, const char *who, const std::string &setting,
              const std::string &primary, SkypeReplyHandler then = nullptr) {
  skype_request_or_notify(gc, std::string("SET USER ") + who + " " + setting, buddy_list_title(),
                          primary, std::move(then));
}

}  // namespace

void skype_add_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group) {
  if (buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  // A name that is no Skype name is not asked about: it would change the command.
  if (!skype_is_valid_name(name)) return user_does_not_exist(gc, buddy);
  const char *group_name = group != nullptr ? purple_group_get_name(group) : nullptr;
  // The buddy stays in the list while Skype is asked whether the user exists
  // and whether it is a contact already (a host that puts a buddy into
  // another group adds it again): a contact is not asked for authorisation
  // once more.
  const std::string user = std::string("GET USER ") + name;
  skype_query_wave(gc, {user + " ONLINESTATUS", user + " BUDDYSTATUS"},
                   [gc, ref = SkypeBuddyRef(buddy),
                    group_name = std::string(group_name != nullptr ? group_name : "")](
                       const std::vector<SkypeReply> &replies) {
                     const SkypeReply &reply = replies[0];
                     // An answer about something else says nothing of the
                     // user: the add goes on, and Skype's answer to it decides.
                     if (!reply.ok() && reply.outcome != SkypeOutcome::Mismatch)
                       return add_not_done(gc, ref, reply);
                     PurpleBuddy *listed = ref.get();
                     if (listed == nullptr) return;  // removed meanwhile
                     if (reply.value == "UNKNOWN") return user_does_not_exist(gc, listed);
                     if (replies[1].ok() && replies[1].value == "3")
                       return contact_added(gc, listed, group_name, false);
                     add_existing_user(gc, listed, group_name);
                   });
}

namespace {

// Once Skype has the contact: its alias, its group, then (for a new
// contact) authorised and unblocked; then, as Skype may know the contact as
// online already and nothing else would say so, its status and icon. A
// contact Skype had already keeps its authorisation and blocking as they are.
void contact_added(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name,
                   bool new_contact) {
  if (!has_text(purple_buddy_get_local_buddy_alias(buddy))) skype_update_buddy_alias(buddy);
  const auto authorise = [gc, ref = SkypeBuddyRef(buddy), new_contact] {
    if (new_contact) {
      skype_add_permit(gc, ref.name().c_str());
      skype_rem_deny(gc, ref.name().c_str());
    }
    if (PurpleBuddy *listed = ref.get()) skype_refresh_status_then_icon(listed);
  };
  if (group_name.empty()) return authorise();
  skype_group_buddy_then(gc, purple_buddy_get_name(buddy), nullptr, group_name.c_str(), authorise);
}

void add_existing_user(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name) {
  const char *name = purple_buddy_get_name(buddy);
  // Skype adds the contact and asks it for authorisation with this text.
  GCharPtr command(g_strdup_printf("SET USER %s BUDDYSTATUS 2 %s", name,
                                   _("Please authorize me so I can add you to my buddy list.")));
  skype_request(gc, command.get(), [gc, ref = SkypeBuddyRef(buddy), group_name](const SkypeReply &reply) {
    if (!reply.ok()) return add_not_done(gc, ref, reply);
    if (PurpleBuddy *listed = ref.get()) contact_added(gc, listed, group_name, true);
  });
}

}  // namespace

// libpurple has taken the buddy out of the list already; a refusal leaves
// the contact in Skype, and the next synchronisation lists it again.
void skype_remove_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup * /*group*/) {
  const char *name = buddy != nullptr ? purple_buddy_get_name(buddy) : nullptr;
  if (!skype_is_valid_name(name)) return;
  set_user(gc, name, "BUDDYSTATUS 1",
           skype_notice_naming(_("Could not remove %s from your Skype contacts"), name));
}

void skype_add_permit(PurpleConnection *gc, const char *who) {
  if (!skype_is_valid_name(who)) return;
  set_user(gc, who, "ISAUTHORIZED TRUE", skype_notice_naming(_("Could not authorize %s"), who));
}

void skype_rem_permit(PurpleConnection *gc, const char *who) {
  if (!skype_is_valid_name(who)) return;
  set_user(gc, who, "ISAUTHORIZED FALSE",
           skype_notice_naming(_("Could not take back the authorization of %s"), who));
}

void skype_add_deny(PurpleConnection *gc, const char *who) {
  if (!skype_is_valid_name(who)) return;
  set_user(gc, who, "ISBLOCKED TRUE", skype_notice_naming(_("Could not block %s"), who));
}

void skype_rem_deny(PurpleConnection *gc, const char *who) {
  if (!skype_is_valid_name(who)) return;
  set_user(gc, who, "ISBLOCKED FALSE", skype_notice_naming(_("Could not unblock %s"), who));
}

void skype_alias_buddy(PurpleConnection *gc, const char *who, const char *alias) {
  if (!skype_is_valid_name(who)) return;
  // A cleared alias clears the Skype display name.
  set_user(gc, who, std::string("DISPLAYNAME ") + (alias != nullptr ? alias : ""),
           skype_notice_naming(_("Could not change the name of %s in Skype"), who));
}
