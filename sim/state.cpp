// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/state.h"

#include "sim/text_util.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

// Keeps the simulated client's objects in tables by type, creates those tables on demand, and
// renders the whole state as text lines. A table refers to each object twice: a vector owns it and
// keeps insertion order, and an index maps its id to a raw pointer, so adding and removing must
// change both. Objects live on the heap, so a reference to one survives later additions to its
// table, though not its own removal. A missing property reads as an empty string, the same as one
// set to empty.
const std::string &Object::get(std::string_view prop) const {
  static const std::string empty;
  const auto it = props.find(prop);
  return it == props.end() ? empty : it->second;
}

void Object::set(std::string_view prop, std::string value) {
  const auto it = props.find(prop);
  if (it != props.end()) it->second = std::move(value);
  else props.emplace(std::string(prop), std::move(value));
}

Object *ObjectTable::find(std::string_view id) {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

const Object *ObjectTable::find(std::string_view id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

Object &ObjectTable::obtain(std::string_view id) {
  if (Object *existing = find(id)) return *existing;
  auto object = std::make_unique<Object>();
  object->id = std::string(id);
  // Taken before the move below, which leaves `object` null; the reference stays good because only
  // the owning pointer moves.
  Object &added = *object;
  index_.emplace(added.id, &added);
  objects_.push_back(std::move(object));
  return added;
}

bool ObjectTable::remove(std::string_view id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  const Object *target = it->second;
  index_.erase(it);
  objects_.erase(std::find_if(objects_.begin(), objects_.end(),
                              [target](const auto &object) { return object.get() == target; }));
  return true;
}

std::string ObjectTable::next_number() const {
  unsigned long largest = 0;
  // strtoul gives 0 for an id that starts with no digits, so such ids do not count: "3", "echo"
  // and "7" lead to "8".
  for (const auto &object : objects_)
    largest = std::max(largest, std::strtoul(object->id.c_str(), nullptr, 10));
  return std::to_string(largest + 1);
}

ObjectTable &State::table(std::string_view type) {
  auto it = tables_.find(type);
  // Asking for an unknown type adds an empty table, where find_table() returns null and adds
  // nothing.
  if (it == tables_.end()) it = tables_.emplace(std::string(type), ObjectTable()).first;
  return it->second;
}

const ObjectTable *State::find_table(std::string_view type) const {
  const auto it = tables_.find(type);
  return it == tables_.end() ? nullptr : &it->second;
}

std::vector<std::string> State::dump() const {
  std::vector<std::string> lines;
  lines.push_back("CURRENTUSERHANDLE " + own_handle);
  for (const auto &[prop, value] : profile) lines.push_back("PROFILE " + prop + " " + value);
  for (const auto &[prop, value] : client) lines.push_back(prop + " " + value);
  for (const auto &[type, objects] : tables_)
    for (const auto &object : objects.objects())
      for (const auto &[prop, value] : object->props)
        lines.push_back(type + " " + object->id + " " + prop + " " + value);
  return lines;
}

bool is_friend(const Object &user) { return user.get("BUDDYSTATUS") == "3"; }

std::vector<std::string> group_members(const Object &group) {
  return split_list(group.get("USERS"), ", ");
}

void set_group_members(Object &group, const std::vector<std::string> &members) {
  // Both properties are written together so that the count matches the list; no members gives ""
  // and "0".
  group.set("USERS", join_list(members, ", "));
  group.set("NROFUSERS", std::to_string(members.size()));
}

}  // namespace sim
