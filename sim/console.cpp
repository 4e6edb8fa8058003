// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/console.h"

#include "sim/calls.h"
#include "sim/chat_console.h"
#include "sim/commands.h"
#include "sim/text_util.h"
#include "sim/transfers.h"

#include <glib.h>

#include <algorithm>

namespace sim {
namespace {

// Carries out the lines typed at the simulator's console, which play the part of the contacts and
// of the user at the client's own window. run_console_command splits a line into a verb and its
// arguments and picks the function for it; that function checks the words, changes the State and
// returns the notifications the client would send, or a refusal with a message. Text for the
// console itself and the wish to quit travel in other fields of the same ConsoleResult. Contacts
// and groups are changed with the helpers that the API commands use, so both sides report such
// changes in the same form.
ConsoleResult notifying(std::string notification) {
  ConsoleResult result;
  result.notifications.push_back(std::move(notification));
  return result;
}

// Converts ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string upper(std::string_view word) {
  std::string out(word);
  for (char &c : out) c = g_ascii_toupper(c);
  return out;
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char &c : out) c = g_ascii_tolower(c);
  return out;
}

// The online status words the client reports. The console takes them in any
// case; a word the plugin would not know is refused rather than sent.
constexpr std::string_view kOnlineStatuses[] = {
    "ONLINE", "OFFLINE", "SKYPEME", "AWAY", "NA", "DND", "INVISIBLE", "SKYPEOUT", "UNKNOWN",
};

// Expects the word in upper case already; set_property converts it first.
bool is_online_status(std::string_view word) {
  for (std::string_view known : kOnlineStatuses)
    if (word == known) return true;
  return false;
}

// Reads the value back from the user, so the property has to be set before this is called. An
// empty value leaves the line ending in a space.
std::string user_line(const Object &user, std::string_view prop) {
  return "USER " + user.id + " " + std::string(prop) + " " + user.get(prop);
}

// presence / mood / displayname: one property of a known user.
ConsoleResult set_property(State &state, std::string_view prop, std::string_view args,
                           std::string_view usage) {
  // The value is all the text after the name, so a mood may hold several words. It may also be
  // empty, which clears a mood or a display name, but a status is required.
  const auto [name, value] = split_word(args);
  const bool value_required = prop == "ONLINESTATUS";
  if (name.empty() || (value_required && value.empty()))
    return console_refusal("usage: " + std::string(usage));
  // Looks the name up without creating it, so that a mistyped name is refused instead of becoming
  // a new user.
  Object *user = state.users().find(name);
  if (!user) return console_refusal("no such user: " + std::string(name));
  if (prop == "ONLINESTATUS") {
    // The converted word is both checked and stored: "presence bob away" notifies "USER bob
    // ONLINESTATUS AWAY". The refusal quotes the word as it was typed.
    const std::string status = upper(value);
    if (!is_online_status(status))
      return console_refusal("unknown status: " + std::string(value) +
                     " (ONLINE AWAY DND NA INVISIBLE OFFLINE SKYPEOUT SKYPEME UNKNOWN)");
    user->set(prop, status);
    return notifying(user_line(*user, prop));
  }
  user->set(prop, std::string(value));
  return notifying(user_line(*user, prop));
}

ConsoleResult add_contact(State &state, std::string_view args) {
  const auto [name, fullname] = split_word(args);
  if (name.empty()) return console_refusal("usage: add <user> [fullname...]");
  Object &user = state.users().obtain(name);
  if (!fullname.empty()) user.set("FULLNAME", std::string(fullname));
  // Fills in a presence only where there is none, so adding a user who is known already does not
  // put them offline.
  if (user.get("ONLINESTATUS").empty()) user.set("ONLINESTATUS", "OFFLINE");
  if (is_friend(user)) return console_refusal(std::string(name) + " is a contact already");
  user.set("BUDDYSTATUS", "3");
  // Set along with the buddy status, but only BUDDYSTATUS is notified; a program has to ask for
  // ISAUTHORIZED.
  user.set("ISAUTHORIZED", "TRUE");
  return notifying(user_line(user, "BUDDYSTATUS"));
}

ConsoleResult delete_contact(State &state, std::string_view args) {
  const std::string_view name = split_word(args).first;
  Object *user = state.users().find(name);
  if (!user || !is_friend(*user)) return console_refusal("not a contact: " + std::string(name));
  // Must run before user_line reads BUDDYSTATUS, since it is what sets the value to 1. The user's
  // own line is still sent first and the lines of the groups follow it.
  const std::vector<std::string> group_notes = drop_contact(state, *user);
  ConsoleResult result = notifying(user_line(*user, "BUDDYSTATUS"));
  result.notifications.insert(result.notifications.end(), group_notes.begin(), group_notes.end());
  return result;
}

// Someone else logs in to the client: it serves another Skype user now.
ConsoleResult switch_user(State &state, std::string_view args) {
  const std::string_view name = split_word(args).first;
  if (name.empty()) return console_refusal("usage: login <user>");
  // Only the handle changes. The contacts, groups, profile and settings in the State stay as they
  // were under the former user.
  state.own_handle = std::string(name);
  return notifying("CURRENTUSERHANDLE " + state.own_handle);
}

// The user moves a contact into or out of a group in the client's own window.
ConsoleResult change_group(State &state, std::string_view args, bool add) {
  const auto [id, name_and_rest] = split_word(args);
  // Just the first word counts as the name. It is not looked up among the users, so a group can
  // hold a name the client does not know.
  const std::string_view name = split_word(name_and_rest).first;
  if (id.empty() || name.empty())
    return console_refusal(add ? "usage: groupadd <group> <user>" : "usage: groupremove <group> <user>");
  Object *group = state.groups().find(id);
  if (!group) return console_refusal("no such group: " + std::string(id));
  std::vector<std::string> members = group_members(*group);
  const auto it = std::find(members.begin(), members.end(), name);
  // True when there is nothing to change: adding a name that is present or removing one that is
  // absent. The API's ALTER GROUP answers such a command as a success; here the person typing is
  // told.
  if (add == (it != members.end()))
    return console_refusal(std::string(name) + (add ? " is in the group already" : " is not in the group"));
  if (add) members.emplace_back(name);
  else members.erase(it);
  set_group_members(*group, members);
  ConsoleResult result;
  // Taken after the new list is stored, so both lines show the group as it is now.
  result.notifications = group_member_notifications(*group);
  return result;
}

ConsoleResult auth_request(State &state, std::string_view args) {
  const auto [name, text] = split_word(args);
  if (name.empty()) return console_refusal("usage: authrequest <user> <text...>");
  // Creates the user when needed, because a request usually comes from someone the client does not
  // know yet. The defaults below fill empty fields only, so a known user keeps presence, buddy
  // status and authorisation.
  Object &user = state.users().obtain(name);
  if (user.get("ONLINESTATUS").empty()) user.set("ONLINESTATUS", "ONLINE");
  if (user.get("BUDDYSTATUS").empty()) user.set("BUDDYSTATUS", "1");
  if (user.get("ISAUTHORIZED").empty()) user.set("ISAUTHORIZED", "FALSE");
  // The text may be empty, and a later request replaces the one before.
  user.set("RECEIVEDAUTHREQUEST", std::string(text));
  return notifying(user_line(user, "RECEIVEDAUTHREQUEST"));
}

}  // namespace

// This list is kept by hand, apart from the dispatch in run_console_command, so a new verb needs
// an entry in both places.
std::vector<std::string> console_help() {
  std::vector<std::string> help{
      "presence <user> <status>     online away dnd na invisible offline skypeout skypeme unknown",
      "mood <user> <text...>        set a contact's mood text (empty clears it)",
      "displayname <user> <text...> set a contact's display name",
      "add <user> [fullname...]     the user becomes a contact",
      "delete <user>                the contact leaves the contact list",
      "authrequest <user> <text...> the user asks for authorisation",
      "ring <user>                  the user calls you",
      "callstatus <id> <STATUS> [<s>] a call goes on or ends: MISSED FINISHED INPROGRESS ... (lasting <s> seconds)",
      "sendfile <user> <size> <name...> the user sends you a file",
      "xferstatus <id> <STATUS>     a transfer goes on: CONNECTING TRANSFERRING COMPLETED CANCELLED ...",
      "xferbytes <id> <n>           bytes of a transfer done so far",
      "failxfer <id> <REASON>       a transfer fails: FAILED_READ REMOTELY_CANCELLED ...",
      "notify <raw text...>         send any text to the plugin as a notification",
      "groupadd <group> <user>      the user puts a contact into a group (by its number)",
      "groupremove <group> <user>   the user takes a contact out of a group",
      "login <user>                 another Skype user logs in to the client",
      "allow / deny                 the user answers the client's question whether to let a program in",
  };
  // The chat verbs are described beside their own code and inserted here, ahead of the commands
  // that concern the simulator itself.
  for (std::string &line : chat_console_help()) help.push_back(std::move(line));
  help.insert(help.end(), {"freeze / thaw                the client hangs: reads no command until it thaws",
                           "state                        show the whole state",
                           "help                         this text",
                           "quit                         end the simulator"});
  return help;
}

// A blank line gives an empty result: no notification, no output and no refusal. Only the verb is
// matched in any case; the arguments stay as typed, because user names are compared exactly.
ConsoleResult run_console_command(State &state, std::string_view line) {
  const auto [verb_word, args] = split_word(line);
  if (verb_word.empty()) return {};
  // Commands in any case: "Presence" and "PRESENCE" are "presence".
  const std::string verb = lower(verb_word);
  if (verb == "presence") return set_property(state, "ONLINESTATUS", args, "presence <user> <STATUS>");
  if (verb == "mood") return set_property(state, "MOOD_TEXT", args, "mood <user> <text...>");
  if (verb == "displayname") return set_property(state, "DISPLAYNAME", args, "displayname <user> <text...>");
  if (verb == "add") return add_contact(state, args);
  if (verb == "delete") return delete_contact(state, args);
  if (verb == "authrequest") return auth_request(state, args);
  if (verb == "ring") return console_ring(state, args);
  if (verb == "callstatus") return console_call_status(state, args);
  if (verb == "sendfile") return console_send_file(state, args);
  if (verb == "xferstatus") return console_transfer_status(state, args);
  if (verb == "xferbytes") return console_transfer_bytes(state, args);
  if (verb == "failxfer") return console_fail_transfer(state, args);
  if (verb == "groupadd" || verb == "groupremove") return change_group(state, args, verb == "groupadd");
  if (verb == "login") return switch_user(state, args);
  if (verb == "notify") {
    if (args.empty()) return console_refusal("usage: notify <raw text...>");
    // Goes out exactly as typed and leaves the State alone, so a later GET still answers with the
    // old value.
    return notifying(std::string(args));
  }
  // Gets the verb in lower case and is asked before "state", "help" and "quit", so a chat command
  // with one of those names would hide it. An empty optional means the verb is not a chat command.
  if (auto chat = run_chat_console_command(state, verb, args)) return std::move(*chat);
  ConsoleResult result;
  if (verb == "state") result.output = state.dump();
  else if (verb == "help") result.output = console_help();
  else if (verb == "quit") result.quit = true;
  else return console_refusal("unknown command: " + std::string(verb) + " (try help)");
  return result;
}

}  // namespace sim
