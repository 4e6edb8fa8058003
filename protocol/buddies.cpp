// The buddy list as a mirror of the Skype friend list, and buddy management.
#include "protocol/buddies.h"

#include "channel/debug.h"
#include "channel/glib_ptr.h"
#include "channel/skype_helpers.h"
#include "channel/skype_messaging.h"
#include "channel/skype_requests.h"
#include "protocol/buddy_ref.h"
#include "protocol/contacts_parsing.h"
#include "protocol/groups.h"
#include "protocol/i18n.h"
#include "protocol/icons.h"
#include "protocol/identity.h"
#include "protocol/presence.h"

#include <notify.h>
#include <prpl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct GSListDeleter {
  void operator()(GSList *list) const noexcept { g_slist_free(list); }
};
using BuddySnapshot = std::unique_ptr<GSList, GSListDeleter>;

bool has_text(const char *text) { return text != nullptr && *text != '\0'; }

const char *default_group_name(const char *name) { return name[0] == '+' ? "SkypeOut" : "Skype"; }

// The buddy of exactly this name (libpurple's lookup ignores letter case).
PurpleBuddy *find_buddy_exactly(PurpleAccount *acct, const char *name) {
  BuddySnapshot candidates(purple_find_buddies(acct, name));
  for (GSList *node = candidates.get(); node != nullptr; node = node->next) {
    auto *buddy = static_cast<PurpleBuddy *>(node->data);
    if (skype_slist_friend_search(buddy, name) == 0) return buddy;
  }
  return nullptr;
}

// ---- Refreshing buddies: status, alias, idle state and icon ----

// The alias: the display name, else the full name; then `done`.
void refresh_alias(const SkypeBuddyRef &ref, bool full_name, SkypeRefreshDone done) {
  skype_query_property(
      ref.connection(), "USER", ref.name().c_str(), full_name ? "FULLNAME" : "DISPLAYNAME",
      [ref, full_name, done = std::move(done)](const SkypeReply &reply) {
        if (reply.outcome == SkypeOutcome::TimedOut) return done(false);
        PurpleBuddy *buddy = ref.get();
        if (buddy == nullptr) return done(true);
        GCharPtr alias(skype_strip_controls(reply.value_or_empty()));
        if (has_text(alias.get())) {
          purple_blist_server_alias_buddy(buddy, alias.get());
          return done(true);
        }
        if (full_name) return done(true);
        refresh_alias(ref, true, done);
      });
}

// One buddy's refresh in its steps, each on the answers of the one before:
// the status (with its follow-up queries), the alias, the idle state, the
// icon. Stops at the first question that runs out of time.
void refresh_buddy(const SkypeBuddyRef &ref, SkypeRefreshDone done) {
  skype_refresh_buddy_status(ref.get(), [ref, done](bool answered) {
    if (!answered) return done(false);
    if (ref.get() == nullptr) return done(true);
    refresh_alias(ref, false, [ref, done](bool alias_answered) {
      if (!alias_answered) return done(false);
      PurpleBuddy *buddy = ref.get();
      if (buddy == nullptr) return done(true);
      purple_prpl_got_user_idle(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy),
                                FALSE, 0);
      skype_fetch_buddy_icon(buddy, done);
    });
  });
}

// Refreshes the buddies side by side; `done` runs once every refresh has
// ended, with FALSE when Skype let a question of any run out of time.
void run_refreshes(const std::vector<PurpleBuddy *> &buddies, SkypeRefreshDone done) {
  if (buddies.empty()) return done(true);
  struct Wave {
    std::size_t left;
    bool answered = true;
    SkypeRefreshDone done;
  };
  auto wave = std::make_shared<Wave>(Wave{buddies.size(), true, std::move(done)});
  for (PurpleBuddy *buddy : buddies)
    refresh_buddy(SkypeBuddyRef(buddy), [wave](bool answered) {
      wave->answered = wave->answered && answered;
      if (--wave->left == 0) wave->done(wave->answered);
    });
}

// ---- The synchronisation ----

// How many friends one wave refreshes together.
constexpr std::size_t kDefaultWaveFriends = 64;
std::size_t wave_friends = kDefaultWaveFriends;
// Between waves the host draws, answers its user and dispatches notifications;
// a timer rather than a zero delay lets idle-priority drawing run too.
constexpr guint kWaveIntervalMs = 1;

// A synchronisation between its first step and its last wave.
struct SyncRun {
  PurpleAccount *account = nullptr;
  std::vector<std::string> names;  // the buddies to refresh, in order
  std::size_t next = 0;
  guint timer = 0;
  int listed = 0;  // entries of the friend list, empty ones included
  bool own_buddy_last = false;  // the last name is the own buddy, unlisted
};
// The one running synchronisation (one account at a time); never static
// storage with a destructor.
SyncRun *active_sync = nullptr;

void end_sync() {
  if (active_sync == nullptr) return;
  if (active_sync->timer != 0) purple_timeout_remove(active_sync->timer);
  delete active_sync;
  active_sync = nullptr;
}

// The client stopped answering: the remaining queries would only wait in vain.
void stop_sync_unanswered(PurpleAccount *acct) {
  skype_debug_warning("skype", "Buddy list synchronisation stopped: the client does not answer\n");
  end_sync();
  if (PurpleConnection *gc = purple_account_get_connection(acct))
    purple_connection_error(gc, _("\nSkype not responding"));
}

using BuddiesByName = std::unordered_map<std::string, PurpleBuddy *>;
using GroupOfMember = std::unordered_map<std::string, const SkypeContactGroup *>;

BuddiesByName buddies_by_name(PurpleAccount *acct) {
  BuddiesByName buddies;
  BuddySnapshot snapshot(purple_find_buddies(acct, nullptr));
  for (GSList *node = snapshot.get(); node != nullptr; node = node->next) {
    auto *buddy = static_cast<PurpleBuddy *>(node->data);
    if (const char *name = purple_buddy_get_name(buddy)) buddies.emplace(name, buddy);
  }
  return buddies;
}

// Each member's first group in Skype's order.
GroupOfMember first_group_of_members(const std::vector<SkypeContactGroup> &groups) {
  GroupOfMember first;
  for (const SkypeContactGroup &group : groups)
    for (const std::string &member : group.members) first.emplace(member, &group);
  return first;
}

// Where one friend goes: a new buddy, or a listed one to move (group NULL:
// it stays where it is).
struct Placement {
  const char *name;
  PurpleBuddy *buddy;
  const char *group;
};

bool mirrors_a_skype_group(const std::vector<SkypeContactGroup> &groups, const char *name) {
  for (const SkypeContactGroup &group : groups)
    if (group.name == name) return true;
  return false;
}

// A listed buddy goes into its current Skype group; one in a group that
// mirrors a Skype group that no longer lists it goes to its default group;
// any other stays where the user put it.
const char *group_to_move_to(PurpleBuddy *buddy, const SkypeContactGroup *skype_group,
                             const std::vector<SkypeContactGroup> &groups) {
  const char *current = purple_group_get_name(purple_buddy_get_group(buddy));
  if (skype_group != nullptr) return skype_group->name == current ? nullptr : skype_group->name.c_str();
  if (current != nullptr && mirrors_a_skype_group(groups, current))
    return default_group_name(purple_buddy_get_name(buddy));
  return nullptr;
}

// Creates the Skype groups that friends go into, in Skype's order, then adds
// the new buddies and moves the listed ones. Nothing here waits.
void place_friends(PurpleAccount *acct, const std::vector<Placement> &placements,
                   const std::vector<SkypeContactGroup> &groups) {
  std::unordered_set<std::string> needed;
  for (const Placement &p : placements)
    if (p.group != nullptr) needed.insert(p.group);
  for (const SkypeContactGroup &group : groups)
    if (needed.count(group.name) != 0) skype_blist_group(group.name.c_str());
  for (const Placement &p : placements) {
    if (p.group == nullptr) continue;
    PurpleGroup *group = skype_blist_group(p.group);
    if (p.buddy != nullptr) {
      skype_debug_info("skype", "Moving buddy %s to group %s\n", p.name, p.group);
      skype_move_buddy_locally(p.buddy, group);
    } else {
      skype_debug_info("skype", "Buddy not in list %s\n", p.name);
      purple_blist_add_buddy(purple_buddy_new(acct, p.name, nullptr), nullptr, group, nullptr);
    }
  }
}

// The first step, in one piece so that no notification falls between the
// friend list and the buddies it makes: the friend list, the removal of
// buddies that are no friends, the groups, and the placing of every friend.
// Fills `run` with the buddies to refresh; FALSE when there is nothing to do.
bool prepare_sync(SyncRun &run, PurpleAccount *acct) {
  GStrvPtr friends;
  {
    GCharPtr friends_text(skype_send_message("SEARCH FRIENDS"));
    friends = skype_split_reply_list(friends_text.get());
  }
  if (skype_client_unresponsive()) {
    stop_sync_unanswered(acct);
    return false;
  }
  if (!friends) return false;  // an error, or no list at all
  run.listed = static_cast<int>(g_strv_length(friends.get()));

  BuddySnapshot before(purple_find_buddies(acct, nullptr));
  g_slist_foreach(before.get(), skype_slist_friend_check, friends.get());
  before.reset();

  const std::vector<SkypeContactGroup> groups = skype_read_contact_groups();
  if (skype_client_unresponsive()) {
    stop_sync_unanswered(acct);
    return false;
  }
  const GroupOfMember group_of = first_group_of_members(groups);
  const BuddiesByName existing = buddies_by_name(acct);
  const char *own_name = skype_get_account_username(acct);

  std::unordered_set<std::string> handled;  // a name listed twice is handled once
  std::vector<Placement> placements;
  for (gchar **entry = friends.get(); *entry != nullptr; ++entry) {
    // A name that is no Skype name (empty, or with white space or control
    // characters) makes no buddy: it would not be one word of a command.
    if (!skype_is_valid_name(*entry) || !handled.insert(*entry).second) continue;
    skype_debug_info("skype", "Searching for friend %s\n", *entry);
    run.names.emplace_back(*entry);
    const auto found_group = group_of.find(*entry);
    const SkypeContactGroup *skype_group = found_group != group_of.end() ? found_group->second : nullptr;
    const auto found = existing.find(*entry);
    if (found == existing.end()) {
      placements.push_back({*entry, nullptr,
                            skype_group != nullptr ? skype_group->name.c_str()
                                                   : default_group_name(*entry)});
      continue;
    }
    skype_debug_info("skype", "Buddy already in list: %s (%s)\n",
                     purple_buddy_get_name(found->second), *entry);
    if (g_strcmp0(*entry, own_name) != 0)
      placements.push_back({*entry, found->second, group_to_move_to(found->second, skype_group, groups)});
  }
  place_friends(acct, placements, groups);

  // The own buddy is kept and refreshed even when Skype does not list it.
  if (own_name != nullptr && handled.count(own_name) == 0 && existing.count(own_name) != 0) {
    run.names.emplace_back(own_name);
    run.own_buddy_last = true;
  }
  return true;
}

void finish_sync() {
  skype_debug_info("skype", "Friends Count: %d\n", active_sync->listed);
  end_sync();
}

gboolean sync_wave_cb(gpointer /*unused*/) {
  SyncRun *run = active_sync;
  if (run == nullptr) return FALSE;
  run->timer = 0;
  if (skype_client_unresponsive()) {
    stop_sync_unanswered(run->account);
    return FALSE;
  }
  std::vector<PurpleBuddy *> wave;
  while (run->next < run->names.size() && wave.size() < wave_friends) {
    // The own buddy comes after every friend, in a wave of its own, as it
    // always did: the client may refuse its picture, which ends icon fetching.
    if (run->own_buddy_last && run->next + 1 == run->names.size() && !wave.empty()) break;
    // Looked up again: notifications between waves may have removed it.
    const char *name = run->names[run->next++].c_str();
    if (PurpleBuddy *buddy = find_buddy_exactly(run->account, name)) wave.push_back(buddy);
  }
  // The next wave when this one has its answers; a run ended meanwhile
  // (logout, a new run) takes no more.
  run_refreshes(wave, [run](bool answered) {
    if (active_sync != run) return;
    if (!answered) return stop_sync_unanswered(run->account);
    if (run->next < run->names.size())
      run->timer = purple_timeout_add(kWaveIntervalMs, sync_wave_cb, nullptr);
    else
      finish_sync();
  });
  return FALSE;
}

}  // namespace

PurpleGroup *skype_group_for_new_buddy(const char *name) {
  const int number = skype_find_group_for_buddy(name);
  GCharPtr buddy_group_name(number != 0 ? skype_get_group_name(number) : nullptr);
  // libpurple cannot make a group of an empty name.
  if (has_text(buddy_group_name.get())) return skype_blist_group(buddy_group_name.get());
  return skype_blist_group(default_group_name(name));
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
  auto *acct = static_cast<PurpleAccount *>(acct_pointer);
  if (acct == nullptr) return FALSE;
  end_sync();  // a new synchronisation replaces one still running
  auto *run = new SyncRun;
  run->account = acct;
  active_sync = run;
  if (!prepare_sync(*run, acct)) {
    end_sync();
    return FALSE;
  }
  if (run->names.empty())
    finish_sync();
  else
    run->timer = purple_timeout_add(0, sync_wave_cb, nullptr);
  return FALSE;
}

void skype_cancel_buddy_sync() { end_sync(); }

bool skype_buddy_sync_active() { return active_sync != nullptr; }

void skype_buddy_sync_set_wave_size(std::size_t friends) {
  wave_friends = friends == 0 ? kDefaultWaveFriends : friends;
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
  if (buddy != nullptr) refresh_alias(SkypeBuddyRef(buddy), false, [](bool) {});
}

namespace {

void user_does_not_exist(PurpleConnection *gc, PurpleBuddy *buddy) {
  if (buddy != nullptr) skype_remove_buddy_locally(buddy);
  purple_notify_message(gc, PURPLE_NOTIFY_MSG_ERROR, "Error", "User does not exist",
                        "The user does not exist in Skype", nullptr, nullptr);
}

void add_existing_user(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name);

}  // namespace

void skype_add_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group) {
  if (buddy == nullptr) return;
  const char *name = purple_buddy_get_name(buddy);
  // A name that is no Skype name is not asked about: it would change the command.
  if (!skype_is_valid_name(name)) return user_does_not_exist(gc, buddy);
  const char *group_name = group != nullptr ? purple_group_get_name(group) : nullptr;
  // The buddy stays in the list while Skype is asked whether the user exists.
  skype_query_property(gc, "USER", name, "ONLINESTATUS",
                       [gc, ref = SkypeBuddyRef(buddy),
                        group_name = std::string(group_name != nullptr ? group_name : "")](
                           const SkypeReply &reply) {
                         PurpleBuddy *listed = ref.get();
                         if (listed == nullptr) return;  // removed meanwhile
                         if (reply.value_or_empty() == "UNKNOWN") return user_does_not_exist(gc, listed);
                         add_existing_user(gc, listed, group_name);
                       });
}

namespace {

void add_existing_user(PurpleConnection *gc, PurpleBuddy *buddy, const std::string &group_name) {
  const char *name = purple_buddy_get_name(buddy);
  // Skype adds the contact and asks it for authorisation with this text.
  skype_send_message_nowait("SET USER %s BUDDYSTATUS 2 %s", name,
                            _("Please authorize me so I can add you to my buddy list."));
  if (!has_text(purple_buddy_get_local_buddy_alias(buddy))) skype_update_buddy_alias(buddy);
  if (!group_name.empty()) skype_group_buddy(gc, name, nullptr, group_name.c_str());
  skype_add_permit(gc, name);
  skype_rem_deny(gc, name);
  // Skype may know the contact as online already; nothing else would say so.
  skype_refresh_status_then_icon(buddy);
}

}  // namespace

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
