// SPDX-License-Identifier: GPL-2.0-or-later
// Pure parsing of the list and group replies that the contact code reads, and
// the presence tables between libpurple and Skype. Nothing here talks to the
// Skype client or needs a libpurple core, so unit tests can run it directly.
#pragma once

#include "channel/glib_ptr.h"

#include <status.h>

#include <string_view>

// Splits a list that Skype separates with ", " into its entries, each trimmed
// of surrounding white space. Empty entries are kept (callers skip them), so
// "" gives one empty entry. Never NULL.
GStrvPtr skype_split_list(std::string_view text);

// The list after the first word of a reply ("USERS a, b", "GROUPS 1, 2"),
// split as above; NULL when the reply holds no space.
GStrvPtr skype_split_reply_list(const char *reply);

// TRUE when a non-empty entry of the NULL-terminated `list` equals `name`
// (exactly, case-sensitively).
bool skype_list_contains(gchar **list, const char *name);

// TRUE for a name that can stand as one word of a command: not empty, no
// white space or control characters. Skype names and telephone numbers
// never hold any; a name that does would change what the command says.
bool skype_is_valid_name(const char *name);

// TRUE for a name that a Skype user can have: a Skype name (an ASCII letter,
// then ASCII letters, digits and ". , - _ :", as in "live:j.doe") or a
// telephone number ("+" and digits). An author, member, partner or contact
// named anything else is not believed: no such user exists.
bool skype_is_skype_name(const char *name);

// A group number: a positive decimal integer that fits an int, written with
// digits only. Anything else reads as 0 (no group).
int skype_parse_group_number(std::string_view text);

// A group property reply, "GROUP <number> <property> <value>", split at single
// spaces into at most four fields; the value is the whole rest, spaces
// included. `number` comes from the second field (0 when missing);
// `has_value` is false when there are fewer than four fields. `value` points
// into the parsed text.
struct SkypeGroupReply {
  int number = 0;
  bool has_value = false;
  std::string_view value;
};
SkypeGroupReply skype_parse_group_reply(std::string_view reply);

// The number in the reply to "CREATE GROUP", "GROUP <number> ..."; 0 when the
// reply has another form.
int skype_parse_created_group(std::string_view reply);

// The Skype user status word ("ONLINE", "AWAY", ...) for an own status of
// this primitive.
const char *skype_userstatus_for_primitive(PurpleStatusPrimitive primitive);

// The user status that an idle time of `seconds` calls for while the user
// has chosen a status of the primitive `chosen`, or NULL when it calls for
// none. Only an available user turns away, and back when idle ends.
const char *skype_userstatus_for_idle(int seconds, PurpleStatusPrimitive chosen);

// How a contact's Skype online status word shows in libpurple.
struct SkypeContactStatus {
  PurpleStatusPrimitive primitive = PURPLE_STATUS_UNSET;
  bool ask_mood = false;      // ask Skype for the mood text afterwards
  bool offline_notes = false; // look for voicemail / call forwarding
  bool skypeout = false;      // the status text becomes the SkypeOut note
};
SkypeContactStatus skype_contact_status(std::string_view word, bool skypeout_online);

// A Skype mood text as a buddy status text: every line feed becomes a space,
// other control characters are dropped, then the text is made HTML-safe. g_free'd; NULL for NULL.
gchar *skype_mood_status_text(const char *mood);
