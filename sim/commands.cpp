// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/commands.h"

#include "sim/applications.h"
#include "sim/avatar.h"
#include "sim/calls.h"
#include "sim/chats.h"
#include "sim/text_util.h"
#include "sim/transfers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace sim {
namespace {

// Answers one API command at a time and changes the simulated client's State in place. handle()
// first offers the whole text to the chat and application handlers, then cuts off the verb and
// passes the rest to a private method, which peels off further words with split_word. Each level
// passes back an Outcome: the reply, plus the notifications that a change causes. Users and groups
// live in the State's object tables, while client settings and the own profile are looked up by
// name beside them. Arguments are mostly checked before anything is written, so a refused SET or
// ALTER leaves the State as it was.
Outcome answer(std::string_view reply) { return Outcome{std::string(reply), {}}; }

// The separator depends on the text so far, not on the part: an empty part in the middle or at the
// end still adds its space, so {"USERSTATUS", ""} gives "USERSTATUS " with the space kept.
std::string words(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    if (!text.empty()) text += ' ';
    text.append(part);
  }
  return text;
}

// "OBJECT id PROP value": the value may be empty, the space before it stays.
std::string property_line(std::string_view object, std::string_view id, std::string_view prop,
                          std::string_view value) {
  std::string line = words({object, id, prop});
  line += ' ';
  line.append(value);
  return line;
}

// "PROFILE prop value", the space before an empty value kept.
std::string profile_line(std::string_view prop, std::string_view value) {
  std::string line = words({"PROFILE", prop});
  line += ' ';
  line.append(value);
  return line;
}

// The comparison is exact and case-sensitive, so "online" does not match "ONLINE". Callers pass
// the word as the client sent it.
bool one_of(std::string_view word, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), word) != allowed.end();
}

bool is_on_off(std::string_view value) { return one_of(value, {"ON", "OFF"}); }
bool is_bool(std::string_view value) { return one_of(value, {"TRUE", "FALSE"}); }

// Makes sure a user the client now knows of has an online status.
Object &known_user(State &state, std::string_view name) {
  Object &user = state.users().obtain(name);
  // Only empty fields are filled in, so a user who already has a presence or a buddy status keeps
  // it.
  if (user.get("ONLINESTATUS").empty()) user.set("ONLINESTATUS", "OFFLINE");
  if (user.get("BUDDYSTATUS").empty()) user.set("BUDDYSTATUS", "1");
  return user;
}

// Group members change: the client reports the new member list and count.
bool change_members(Object &group, std::string_view name, bool add) {
  // Works on a copy of the member list; the group itself changes only when set_group_members
  // writes the copy back.
  std::vector<std::string> members = group_members(group);
  const auto it = std::find(members.begin(), members.end(), name);
  // When both sides are equal there is nothing to do: adding a name that is present (true == true)
  // or removing one that is absent (false == false). Callers take false to mean that no
  // notifications are due.
  if (add == (it != members.end())) return false;
  if (add) members.emplace_back(name);
  else members.erase(it);
  set_group_members(group, members);
  return true;
}

// A file name given as "path:index", as in "SET AVATAR 1 /tmp/me.png:1".
std::string_view strip_index_suffix(std::string_view path) {
  // The last colon counts. "/tmp/me.png:1" has it at offset 11 with "1" behind it and becomes
  // "/tmp/me.png"; "/tmp/a:b.png" stays whole because "b.png" is not a number, and so does a path
  // that ends in a colon. The result is a view into the caller's text and must not outlive it.
  const std::size_t colon = path.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == path.size()) return path;
  const std::string_view index = path.substr(colon + 1);
  if (index.find_first_not_of("0123456789") != std::string_view::npos) return path;
  return path.substr(0, colon);
}

}  // namespace

// Reads both values from the group as it is now, so call it after set_group_members, or it would
// report the old list.
std::vector<std::string> group_member_notifications(const Object &group) {
  return {property_line(kGroup, group.id, "USERS", group.get("USERS")),
          property_line(kGroup, group.id, "NROFUSERS", group.get("NROFUSERS"))};
}

// The BUDDYSTATUS change is not among the returned notes. Callers report it themselves:
// set_buddy_status in its reply, the console as a notification ahead of these.
std::vector<std::string> drop_contact(State &state, Object &user) {
  std::vector<std::string> notes;
  user.set("BUDDYSTATUS", "1");
  for (const auto &group : state.groups().objects())
    if (change_members(*group, user.id, false)) {
      // Only groups that really held the user get here, with two lines each, so a contact in two
      // groups yields four notes.
      auto more = group_member_notifications(*group);
      notes.insert(notes.end(), more.begin(), more.end());
    }
  return notes;
}

Outcome CommandHandler::handle(std::string_view command) {
  // The chat commands share verbs such as GET, SET, SEARCH and ALTER with the code below, so they
  // must be tried before the verb is split off. An empty optional means the command is not theirs
  // and the next handler gets it.
  if (auto chat = chat_command(state_, command)) return std::move(*chat);
  if (auto application = application_command(state_, command)) return std::move(*application);
  const auto [verb, rest] = split_word(command);
  if (verb == "PING") return answer("PONG");
  if (verb == "NAME") {
    if (rest.empty()) return answer(errors::kSyntax);
    // The user told the client not to let programs in.
    return answer(state_.client["API_ACCESS"] == "DENIED" ? errors::kAccessDenied : "OK");
  }
  if (verb == "PROTOCOL") {
    // atoi gives 0 for text that does not start with a number, so a bare "PROTOCOL" and "PROTOCOL
    // abc" both fail the check for at least 1.
    const int wanted = std::atoi(std::string(rest).c_str());
    if (wanted < 1) return answer(errors::kSyntax);
    // The newest protocol this client speaks (an older client's is lower).
    const std::string &spoken = state_.client["PROTOCOL"];
    // Without a PROTOCOL setting the client speaks 7. A setting that is not a positive number
    // counts as 1, so the answer never falls below 1.
    const int newest = spoken.empty() ? 7 : std::max(1, std::atoi(spoken.c_str()));
    // The lower of the two wins: with a setting of 5, a request for 9 is answered "PROTOCOL 5" and
    // a request for 3 "PROTOCOL 3".
    return answer("PROTOCOL " + std::to_string(std::min(wanted, newest)));
  }
  if (verb == "GET") return get(rest);
  if (verb == "SET") return set(rest);
  if (verb == "SEARCH") return search(rest);
  if (verb == "CREATE") return create(rest);
  if (verb == "DELETE") return remove(rest);
  if (verb == "ALTER") return alter(rest);
  if (verb == "CALL") return place_call(state_, rest);
  // The answer is the bare verb; words after it are dropped, unlike the window commands of OPEN
  // below, which are echoed whole.
  if (verb == "MINIMIZE" || verb == "RESETIDLETIMER" || verb == "FOCUS") return answer(verb);
  if (verb == "OPEN") {
    const auto [window, argument] = split_word(rest);
    if (window == "FILETRANSFER") return open_filetransfer(state_, argument);
    // The client opens one of its own windows; nothing to model.
    return rest.empty() ? answer(errors::kSyntax) : answer(command);
  }
  return answer(errors::kUnknownCommand);
}

// The object word decides how the rest is read: PROFILE takes a property directly, the other
// objects an id and then a property, and a single word with nothing behind it is tried as a client
// setting.
Outcome CommandHandler::get(std::string_view what) {
  const auto [object, rest] = split_word(what);
  if (object == "CURRENTUSERHANDLE") return answer("CURRENTUSERHANDLE " + state_.own_handle);
  if (object == "PROFILE") {
    const auto [prop, ignored] = split_word(rest);
    if (prop.empty()) return answer(errors::kInvalidProperty);
    // A profile property that was never set is answered with an empty value, not with an error.
    const auto it = state_.profile.find(prop);
    return answer(profile_line(prop, it == state_.profile.end() ? "" : it->second));
  }
  const auto [id, prop_and_args] = split_word(rest);
  if (object == kUser) {
    // The words after the property matter only to AVATAR, which needs an index and a file path
    // there; for other properties they are ignored.
    const auto [prop, args] = split_word(prop_and_args);
    if (id.empty() || prop.empty()) return answer(errors::kInvalidWhat);
    if (prop == "AVATAR") return get_avatar(id, args);
    return get_user(id, prop);
  }
  if (object == kGroup) return get_group(id, split_word(prop_and_args).first);
  // Client-wide settings: USERSTATUS, SKYPEVERSION, CONNSTATUS, AUTOAWAY ...
  if (rest.empty()) {
    // Settings are looked up only when nothing follows the word. SET stores USERSTATUS, AUTOAWAY
    // and SILENT_MODE in this same map, which is how their new values come back here.
    const auto it = state_.client.find(object);
    if (it != state_.client.end()) return answer(words({object, it->second}));
    return answer(errors::kInvalidWhat);
  }
  // Any other object type the state holds (CHAT, CHATMESSAGE ...).
  if (const ObjectTable *table = state_.find_table(object)) {
    const auto [prop, ignored] = split_word(prop_and_args);
    // An unknown id and a missing property get the same error.
    const Object *target = table->find(id);
    if (!target || prop.empty()) return answer(errors::kInvalidWhat);
    return answer(property_line(object, id, prop, target->get(prop)));
  }
  return answer(errors::kInvalidWhat);
}

Outcome CommandHandler::get_user(std::string_view name, std::string_view prop) {
  // HANDLE just repeats the name, before any lookup, so it works for users the client does not
  // know as well.
  if (prop == "HANDLE") return answer(property_line(kUser, name, prop, name));
  // The own user's data is spread over three places: the presence is the client's USERSTATUS,
  // other properties come from the profile, and whatever the profile lacks falls through to the
  // users table.
  if (name == state_.own_handle) {
    if (prop == "ONLINESTATUS")
      return answer(property_line(kUser, name, prop, state_.client["USERSTATUS"]));
    const auto it = state_.profile.find(prop);
    if (it != state_.profile.end()) return answer(property_line(kUser, name, prop, it->second));
  }
  const Object *user = state_.users().find(name);
  if (!user) {
    // A name the client has never heard of.
    return answer(property_line(kUser, name, prop, prop == "ONLINESTATUS" ? "UNKNOWN" : ""));
  }
  return answer(property_line(kUser, name, prop, user->get(prop)));
}

Outcome CommandHandler::get_avatar(std::string_view name, std::string_view args) {
  // The arguments are "<index> <path>", as in "1 /tmp/bob.png". Index 1 is the one picture a user
  // has here; any other index is refused.
  const auto [index, path] = split_word(args);
  const Object *user = state_.users().find(name);
  if (index != "1" || path.empty() || !user) return answer(errors::kNoAvatar);
  // A contact without a picture gets the usual answer and an untouched file,
  // as the real client does; only a broken request is an error.
  const std::string &avatar = user->get("AVATAR");
  // The file is written only when the contact has a picture, and a failed write gives the same
  // error as a bad request.
  if (!avatar.empty() && !write_contact_avatar(avatar, std::string(path)))
    return answer(errors::kNoAvatar);
  return answer(words({kUser, name, "AVATAR", args}));
}

Outcome CommandHandler::set(std::string_view what) {
  const auto [object, rest] = split_word(what);
  if (object == "USERSTATUS") {
    if (!one_of(rest, {"ONLINE", "OFFLINE", "SKYPEME", "AWAY", "NA", "DND", "INVISIBLE",
                       "LOGGEDOUT", "UNKNOWN"}))
      return answer(errors::kUnknownUserStatus);
    state_.client["USERSTATUS"] = std::string(rest);
    return answer(words({"USERSTATUS", rest}));
  }
  if (object == "AUTOAWAY" || object == "SILENT_MODE") {
    if (!is_on_off(rest)) return answer(errors::kInvalidValue);
    // Stored under the command's own word, so that GET with that word finds it.
    state_.client[std::string(object)] = std::string(rest);
    return answer(words({object, rest}));
  }
  if (object == "PROFILE") {
    const auto [prop, value] = split_word(rest);
    if (prop.empty()) return answer(errors::kInvalidProperty);
    // Any property name is accepted and the value may be empty. get_user reads the same map when
    // asked about the own handle.
    state_.profile[std::string(prop)] = std::string(value);
    return answer(profile_line(prop, value));
  }
  if (object == "AVATAR") return set_avatar(rest);
  const auto [id, prop_and_value] = split_word(rest);
  const auto [prop, value] = split_word(prop_and_value);
  if (object == kUser) return set_user(id, prop, value);
  if (object == kGroup) return set_group(id, prop, value);
  return answer(errors::kUnknownCommand);
}

// Takes "1 <path>", where the path may carry an index suffix such as ":1". The suffix is stripped
// for the file check alone.
Outcome CommandHandler::set_avatar(std::string_view args) {
  const auto [index, path] = split_word(args);
  if (index != "1") return answer(errors::kInvalidValue);
  // An index without a path removes the own picture.
  if (path.empty()) {
    state_.profile.erase("AVATAR");
    return answer("AVATAR 1");
  }
  // The client reads the picture itself; a file it cannot read is refused.
  if (access(std::string(strip_index_suffix(path)).c_str(), R_OK) != 0)
    return answer(errors::kInvalidValue);
  // Kept with its index suffix, so the profile shows the path exactly as the command gave it.
  state_.profile["AVATAR"] = std::string(path);
  return answer(words({"AVATAR 1", path}));
}

Outcome CommandHandler::set_user(std::string_view name, std::string_view prop,
                                 std::string_view value) {
  if (name.empty()) return answer(errors::kInvalidUser);
  // BUDDYSTATUS goes first because its value is a status that text may follow, and because
  // removing a contact also touches the groups.
  if (prop == "BUDDYSTATUS") return set_buddy_status(name, value);
  // The two flags need exactly TRUE or FALSE, DISPLAYNAME takes any text, even an empty one, and
  // any other property is refused.
  if (prop == "ISAUTHORIZED" || prop == "ISBLOCKED") {
    if (!is_bool(value)) return answer(errors::kInvalidValue);
  } else if (prop != "DISPLAYNAME") {
    return answer(errors::kInvalidProperty);
  }
  // Comes after all the checks, so that a refused command does not make the client know a new
  // user.
  known_user(state_, name).set(prop, std::string(value));
  return answer(property_line(kUser, name, prop, value));
}

Outcome CommandHandler::set_buddy_status(std::string_view name, std::string_view value) {
  // "2 <text>" adds the contact and sends it an authorisation request; the
  // simulated contact accepts at once. "1" removes it.
  const auto [status, request_text] = split_word(value);
  Outcome out;
  if (status == "2") {
    Object &user = known_user(state_, name);
    out.reply = property_line(kUser, name, "BUDDYSTATUS", "2");
    // For a new contact the reply says 2 and the notification that follows says 3, the value
    // stored. Someone who is a contact already gets the reply alone, and nothing changes.
    if (!is_friend(user)) {
      user.set("BUDDYSTATUS", "3");
      out.notifications.push_back(property_line(kUser, name, "BUDDYSTATUS", "3"));
    }
    return out;
  }
  if (status == "1") {
    out.reply = property_line(kUser, name, "BUDDYSTATUS", "1");
    // Uses find, not known_user: removing a name the client does not know gets the normal reply
    // without creating a user for it.
    Object *user = state_.users().find(name);
    if (user && is_friend(*user)) out.notifications = drop_contact(state_, *user);
    return out;
  }
  return answer(errors::kInvalidValue);
}

// The group is checked before the property, so an unknown id gives the group error even when the
// property is missing too.
Outcome CommandHandler::get_group(std::string_view id, std::string_view prop) {
  const Object *group = state_.groups().find(id);
  if (!group) return answer(errors::kInvalidGroup);
  if (prop.empty()) return answer(errors::kInvalidProperty);
  if (prop == "ID") return answer(property_line(kGroup, id, prop, id));
  return answer(property_line(kGroup, id, prop, group->get(prop)));
}

Outcome CommandHandler::set_group(std::string_view id, std::string_view prop,
                                  std::string_view value) {
  Object *group = state_.groups().find(id);
  if (!group) return answer(errors::kInvalidGroup);
  // DISPLAYNAME is the one property that can be set here. Members change through ALTER GROUP,
  // which also reports the new list.
  if (prop != "DISPLAYNAME") return answer(errors::kInvalidProperty);
  if (value.empty()) return answer(errors::kInvalidValue);
  group->set(prop, std::string(value));
  return answer(property_line(kGroup, id, prop, value));
}

// A search without matches is a normal answer, not an error. Results follow the order of the
// State's tables.
Outcome CommandHandler::search(std::string_view what) {
  const auto [target, text] = split_word(what);
  if (target == "FRIENDS") {
    std::vector<std::string> names;
    // The own user can have an entry in the users table too, and is left out of the contacts.
    for (const auto &user : state_.users().objects())
      if (is_friend(*user) && user->id != state_.own_handle) names.push_back(user->id);
    return answer("USERS " + join_list(names, ", "));
  }
  if (target == "USERS") {
    if (text.empty()) return answer(errors::kEmptyTarget);
    std::vector<std::string> names;
    // The text may occur anywhere in the handle, the full name or the display name, in any case.
    // Only users already in the State can be found, and the own user is not left out here.
    for (const auto &user : state_.users().objects())
      if (contains_ignoring_case(user->id, text) ||
          contains_ignoring_case(user->get("FULLNAME"), text) ||
          contains_ignoring_case(user->get("DISPLAYNAME"), text))
        names.push_back(user->id);
    return answer("USERS " + join_list(names, ", "));
  }
  if (target == "GROUPS") {
    const std::string_view kind = text.empty() ? "ALL" : text;
    if (!one_of(kind, {"ALL", "CUSTOM", "HARDWIRED"})) return answer(errors::kInvalidValue);
    std::vector<std::string> ids;
    for (const auto &group : state_.groups().objects()) {
      const bool custom = group->get("TYPE") == "CUSTOM_GROUP";
      // Any group whose TYPE is not CUSTOM_GROUP counts as hardwired: for HARDWIRED the right side
      // is false, so the groups with custom == false are listed.
      if (kind == "ALL" || custom == (kind == "CUSTOM")) ids.push_back(group->id);
    }
    return answer("GROUPS " + join_list(ids, ", "));
  }
  return answer(errors::kUnknownCommand);
}

Outcome CommandHandler::create(std::string_view what) {
  const auto [object, rest] = split_word(what);
  if (object == kGroup) {
    if (rest.empty()) return answer(errors::kInvalidValue);
    // The new group's id comes from the table, and the client learns it from the reply, as in
    // "GROUP 7 DISPLAYNAME Work".
    Object &group = state_.groups().obtain(state_.groups().next_number());
    group.set("DISPLAYNAME", std::string(rest));
    group.set("TYPE", "CUSTOM_GROUP");
    // Gives the group its empty member list at once, in keeping with the NROFUSERS 0 notified
    // below.
    set_group_members(group, {});
    Outcome out = answer(property_line(kGroup, group.id, "DISPLAYNAME", rest));
    out.notifications = {property_line(kGroup, group.id, "TYPE", "CUSTOM_GROUP"),
                         property_line(kGroup, group.id, "NROFUSERS", "0")};
    return out;
  }
  if (object == "APPLICATION") {
    if (rest.empty()) return answer(errors::kInvalidValue);
    state_.table("APPLICATION").obtain(rest);
    return answer(words({"CREATE APPLICATION", rest}));
  }
  return answer(errors::kUnknownCommand);
}

Outcome CommandHandler::remove(std::string_view what) {
  const auto [object, id] = split_word(what);
  if (object == kGroup) {
    // Only the group goes; its members keep their user entries and stay contacts.
    if (!state_.groups().remove(id)) return answer(errors::kInvalidGroup);
    Outcome out = answer(words({"DELETE GROUP", id}));
    // The reply repeats the command with DELETE, while the notification says DELETED.
    out.notifications.push_back(words({"DELETED GROUP", id}));
    return out;
  }
  if (object == "APPLICATION") {
    if (!state_.table("APPLICATION").remove(id)) return answer(errors::kInvalidValue);
    return answer(words({"DELETE APPLICATION", id}));
  }
  return answer(errors::kUnknownCommand);
}

Outcome CommandHandler::alter(std::string_view what) {
  const auto [object, rest] = split_word(what);
  if (object == "CALL") return alter_call(state_, rest);
  if (object != kGroup) return answer(errors::kUnknownCommand);
  // For "GROUP 5 ADDUSER bob" this leaves id "5", action "ADDUSER" and name "bob". The name is not
  // looked up among the users.
  const auto [id, action_and_name] = split_word(rest);
  const auto [action, name] = split_word(action_and_name);
  Object *group = state_.groups().find(id);
  if (!group) return answer(errors::kInvalidGroup);
  if (action != "ADDUSER" && action != "REMOVEUSER") return answer(errors::kInvalidValue);
  if (name.empty()) return answer(errors::kInvalidUser);
  Outcome out = answer(words({"ALTER GROUP", id, action, name}));
  // Adding a member twice or removing a stranger is still answered as a success, but without
  // notifications because nothing changed.
  if (change_members(*group, name, action == "ADDUSER"))
    out.notifications = group_member_notifications(*group);
  return out;
}

}  // namespace sim
