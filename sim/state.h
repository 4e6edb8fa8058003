// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated client's model: the own profile, client settings, and
// objects of the API's types (USER, GROUP, CHAT, CHATMESSAGE, APPLICATION
// ...), each with an identifier and text properties as the API shows them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Properties = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kUser = "USER";
inline constexpr std::string_view kGroup = "GROUP";

struct Object {
  std::string id;
  Properties props;

  // The property's value, "" when it has none.
  const std::string &get(std::string_view prop) const;
  void set(std::string_view prop, std::string value);
};

// The objects of one type, in the order they were added.
class ObjectTable {
 public:
  Object *find(std::string_view id);
  const Object *find(std::string_view id) const;
  // The object with this id; added without properties when missing.
  Object &obtain(std::string_view id);
  bool remove(std::string_view id);
  const std::vector<std::unique_ptr<Object>> &objects() const { return objects_; }
  // One more than the largest numeric id, 1 for none: the id of a new object.
  std::string next_number() const;

 private:
  std::vector<std::unique_ptr<Object>> objects_;
  std::map<std::string, Object *, std::less<>> index_;
};

class State {
 public:
  // The own Skype name.
  std::string own_handle;
  // Properties of "GET PROFILE"/"SET PROFILE": FULLNAME, MOOD_TEXT ...
  Properties profile;
  // Client-wide settings: USERSTATUS, AUTOAWAY, SILENT_MODE, SKYPEVERSION.
  Properties client;

  ObjectTable &table(std::string_view type);
  const ObjectTable *find_table(std::string_view type) const;
  ObjectTable &users() { return table(kUser); }
  ObjectTable &groups() { return table(kGroup); }
  const std::map<std::string, ObjectTable, std::less<>> &tables() const { return tables_; }

  // The whole state as lines, for the console's "state".
  std::vector<std::string> dump() const;

 private:
  std::map<std::string, ObjectTable, std::less<>> tables_;
};

// A contact on the contact list ("BUDDYSTATUS" 3).
bool is_friend(const Object &user);
// Member names of a group (its "USERS", "a, b").
std::vector<std::string> group_members(const Object &group);
// Sets a group's "USERS" and "NROFUSERS".
void set_group_members(Object &group, const std::vector<std::string> &members);

}  // namespace sim
