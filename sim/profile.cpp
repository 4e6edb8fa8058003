// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/profile.h"

#include "sim/chats.h"
#include "sim/text_util.h"

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

// GLib memory must go back through GLib's own free functions; held in these unique_ptr types, it
// is also released when a loader throws.
struct KeyFileDeleter {
  void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
struct StrvDeleter {
  void operator()(gchar **strv) const { g_strfreev(strv); }
};
struct GFreeDeleter {
  void operator()(gchar *text) const { g_free(text); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;
using StrvPtr = std::unique_ptr<gchar *, StrvDeleter>;
using TextPtr = std::unique_ptr<gchar, GFreeDeleter>;

constexpr std::string_view kUserSection = "user:";
constexpr std::string_view kGroupSection = "group:";
constexpr std::string_view kChatSection = "chat:";
constexpr std::string_view kMessageSection = "message:";
const char *const kGeneratedStatuses[] = {"ONLINE", "AWAY", "DND", "NA", "OFFLINE"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Each key of a section with its value (escapes such as "\n" undone).
template <typename Visit>
void for_each_key(GKeyFile *file, const char *section, Visit visit) {
  gsize count = 0;
  StrvPtr keys(g_key_file_get_keys(file, section, &count, nullptr));
  for (gsize i = 0; i < count; ++i) {
    TextPtr value(g_key_file_get_string(file, section, keys.get()[i], nullptr));
    visit(std::string(keys.get()[i]), std::string(value ? value.get() : ""));
  }
}

// Each section whose name begins with `prefix`, with the rest of its name.
template <typename Visit>
void for_each_section(GKeyFile *file, std::string_view prefix, Visit visit) {
  gsize count = 0;
  StrvPtr sections(g_key_file_get_groups(file, &count));
  for (gsize i = 0; i < count; ++i) {
    const std::string_view name = sections.get()[i];
    // The full name goes along because key lookups need it: "chat:#a" is passed with the rest
    // "#a". Both point into `sections`, so a visitor must copy what it keeps.
    if (starts_with(name, prefix)) visit(sections.get()[i], name.substr(prefix.size()));
  }
}

// Takes digits only, with at least one other than 0: "12" and "007" pass, while "0", "1a" and an
// empty id fail. Message ids are held to the same rule.
bool is_group_number(std::string_view id) {
  return id.find_first_not_of("0123456789") == std::string_view::npos &&
         id.find_first_not_of('0') != std::string_view::npos;
}

void load_own_profile(GKeyFile *file, State &state) {
  for_each_key(file, "profile", [&](const std::string &key, const std::string &value) {
    if (key == "handle") state.own_handle = value;
    else if (key == "USERSTATUS" || key == "SKYPEVERSION" || key == "API_ACCESS" ||
             key == "HANDSHAKE" || key == "PROTOCOL" || key == "TRANSFERS" ||
             key == "CLEARED_VALUES")
      state.client[key] = value;
    else state.profile[key] = value;
  });
  if (state.own_handle.empty()) throw std::runtime_error("[profile] has no handle");
}

// The name becomes the object's id, which dump() prints between spaces, so a space within it would
// blur where the id ends.
void load_user(GKeyFile *file, const char *section, std::string_view name, State &state) {
  if (name.empty() || name.find(' ') != std::string_view::npos)
    throw std::runtime_error(std::string("bad user name in [") + section + "]");
  Object &user = state.users().obtain(name);
  for_each_key(file, section, [&](const std::string &key, std::string value) {
    user.set(key, std::move(value));
  });
  // An empty value counts as missing, so "BUDDYSTATUS=" in the file also gives 3, the value
  // is_friend() looks for.
  if (user.get("BUDDYSTATUS").empty()) user.set("BUDDYSTATUS", "3");
  if (user.get("ONLINESTATUS").empty()) user.set("ONLINESTATUS", "OFFLINE");
}

void load_group(GKeyFile *file, const char *section, std::string_view id, State &state) {
  if (!is_group_number(id))
    throw std::runtime_error(std::string("group id is not a positive number in [") + section + "]");
  Object &group = state.groups().obtain(id);
  for_each_key(file, section, [&](const std::string &key, std::string value) {
    // USERS goes through set_group_members so that NROFUSERS is stored along with it.
    if (key == "USERS") set_group_members(group, parse_name_list(value));
    else group.set(key, std::move(value));
  });
  if (group.get("TYPE").empty()) group.set("TYPE", "CUSTOM_GROUP");
  if (group.get("NROFUSERS").empty()) set_group_members(group, {});
}

void load_chat(GKeyFile *file, const char *section, std::string_view name, State &state) {
  if (name.empty() || name.find(' ') != std::string_view::npos)
    throw std::runtime_error(std::string("bad chat name in [") + section + "]");
  Object &chat = state.table(kChat).obtain(name);
  for_each_key(file, section, [&](const std::string &key, std::string value) {
    chat.set(key, std::move(value));
  });
  complete_chat(state, chat);
}

// After the chats, which the messages name. STATUS RECEIVED makes a message
// one that arrived while the account was offline.
void load_message(GKeyFile *file, const char *section, std::string_view id, State &state) {
  if (!is_group_number(id))
    throw std::runtime_error(std::string("message id is not a positive number in [") + section + "]");
  Object &message = state.table(kChatMessage).obtain(id);
  for_each_key(file, section, [&](const std::string &key, std::string value) {
    message.set(key, std::move(value));
  });
  // get() returns an empty string without CHATNAME, and load_chat refuses an empty name, so a
  // missing CHATNAME ends here too.
  if (!state.table(kChat).find(message.get("CHATNAME")))
    throw std::runtime_error(std::string("[") + section + "] names no chat of the profile");
  // Given empty on purpose, it plays a client that names no author.
  if (!g_key_file_has_key(file, section, "FROM_HANDLE", nullptr))
    throw std::runtime_error(std::string("[") + section + "] has no FROM_HANDLE");
  if (message.get("TYPE").empty()) message.set("TYPE", "SAID");
  if (message.get("STATUS").empty()) message.set("STATUS", "READ");
  if (message.get("TIMESTAMP").empty()) message.set("TIMESTAMP", std::to_string(std::time(nullptr)));
}

// A missing key counts as 0, while a value such as "many" throws. The error is freed before either
// way out, so its code is read first.
int generate_count(GKeyFile *file, const char *key) {
  GError *error = nullptr;
  const gint64 value = g_key_file_get_int64(file, "generate", key, &error);
  if (error) {
    const bool missing = error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND;
    g_error_free(error);
    if (missing) return 0;
    throw std::runtime_error(std::string("[generate] ") + key + " is not a number");
  }
  if (value < 0 || value > 10000000) throw std::runtime_error(std::string("[generate] ") + key + " out of range");
  return static_cast<int>(value);
}

// Pads with zeros but never cuts: 7 at width 4 gives "0007", and 123 at width 2 stays "123".
std::string numbered(const char *prefix, int n, int width) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*d", width, n);
  return prefix + std::string(digits);
}

// Friends user0001... with mixed presences, dealt round-robin into the
// generated groups.
void generate(GKeyFile *file, State &state) {
  const int friends = generate_count(file, "friends");
  const int groups = generate_count(file, "groups");
  // At least four digits, more when the count needs them: 12000 friends start at user00001. One
  // width for all names keeps their text order equal to their number order.
  const int width = std::max<int>(4, static_cast<int>(std::to_string(friends).size()));
  std::vector<std::vector<std::string>> members(static_cast<std::size_t>(groups));
  for (int i = 1; i <= friends; ++i) {
    const std::string name = numbered("user", i, width);
    // A [user:user0001] section of the file is reused, not doubled: the properties below are
    // overwritten and its others stay.
    Object &user = state.users().obtain(name);
    user.set("FULLNAME", numbered("User ", i, width));
    user.set("BUDDYSTATUS", "3");
    user.set("ISAUTHORIZED", "TRUE");
    user.set("ONLINESTATUS", kGeneratedStatuses[(i - 1) % std::size(kGeneratedStatuses)]);
    user.set("MOOD_TEXT", i % 3 == 0 ? "" : "Mood of " + name);
    // With 5 friends and 2 groups, the first group gets friends 1, 3 and 5, the second 2 and 4.
    // The test keeps the remainder from dividing by zero.
    if (groups > 0) members[static_cast<std::size_t>((i - 1) % groups)].push_back(name);
  }
  for (int g = 0; g < groups; ++g) {
    // Asked anew in each round, since the group just added raises the largest number: after
    // [group:7] come 8 and 9.
    Object &group = state.groups().obtain(state.groups().next_number());
    group.set("DISPLAYNAME", numbered("Group ", g + 1, 2));
    group.set("TYPE", "CUSTOM_GROUP");
    set_group_members(group, members[static_cast<std::size_t>(g)]);
  }
}

}  // namespace

void set_client_defaults(State &state) {
  state.client["USERSTATUS"] = "ONLINE";
  state.client["CONNSTATUS"] = "ONLINE";
  state.client["SKYPEVERSION"] = "2.2.0.35";
  state.client["AUTOAWAY"] = "ON";
  state.client["SILENT_MODE"] = "OFF";
}

State parse_profile(std::string_view text) {
  KeyFilePtr file(g_key_file_new());
  GError *error = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    const std::string reason = error->message;
    g_error_free(error);
    throw std::runtime_error("profile is not a key file: " + reason);
  }
  if (!g_key_file_has_group(file.get(), "profile"))
    throw std::runtime_error("profile has no [profile] section");

  State state;
  set_client_defaults(state);
  gsize count = 0;
  StrvPtr sections(g_key_file_get_groups(file.get(), &count));
  for (gsize i = 0; i < count; ++i) {
    const char *section = sections.get()[i];
    const std::string_view name = section;
    // Chat, message and generate sections are passed over here and handled below; a name of no
    // known kind, such as [usr:bob], stops the load instead of being ignored.
    if (name == "profile") load_own_profile(file.get(), state);
    else if (starts_with(name, kUserSection))
      load_user(file.get(), section, name.substr(kUserSection.size()), state);
    else if (starts_with(name, kGroupSection))
      load_group(file.get(), section, name.substr(kGroupSection.size()), state);
    else if (name != "generate" && !starts_with(name, kChatSection) &&
             !starts_with(name, kMessageSection))
      throw std::runtime_error("unknown section [" + std::string(name) + "]");
  }
  // Chats after the users they show, messages after the chats they name.
  for_each_section(file.get(), kChatSection, [&](const char *section, std::string_view name) {
    load_chat(file.get(), section, name, state);
  });
  for_each_section(file.get(), kMessageSection, [&](const char *section, std::string_view id) {
    load_message(file.get(), section, id, state);
  });
  // After the listed groups, so generated ones take the next free numbers.
  if (g_key_file_has_group(file.get(), "generate")) generate(file.get(), state);
  return state;
}

State load_profile(const std::string &path) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    const std::string reason = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot read profile: " + reason);
  }
  // Takes ownership before the parsing, which may throw.
  TextPtr owned(contents);
  State state = parse_profile(std::string_view(contents, length));
  // AVATAR names a picture file, relative to the profile (or 1: the built-in one).
  TextPtr folder(g_path_get_dirname(path.c_str()));
  for (const auto &user : state.users().objects()) {
    // For a profile at /data/p.ini, "pics/a.png" becomes "/data/pics/a.png". The reference points
    // at the stored property, so the new path is built before set() replaces it.
    const std::string &avatar = user->get("AVATAR");
    if (avatar.empty() || avatar == "1" || g_path_is_absolute(avatar.c_str())) continue;
    TextPtr full(g_build_filename(folder.get(), avatar.c_str(), nullptr));
    user->set("AVATAR", full.get());
  }
  return state;
}

}  // namespace sim
