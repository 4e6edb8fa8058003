// SPDX-License-Identifier: GPL-2.0-or-later
// A notification from the Skype client as the event handlers read it.
#pragma once

#include <account.h>
#include <connection.h>
#include <glib.h>

#include <string_view>

struct SkypeSession;

// One notification, split as the handlers read it: `parts` holds at most four
// words (object word, identifier, property word, value = the whole rest).
struct SkypeNotification {
  std::string_view command;
  gchar **parts;       // NULL-terminated, from g_strsplit(text, " ", 4)
  int part_count;      // number of entries in parts
  PurpleAccount *this_account;
  PurpleConnection *gc;  // may be NULL
  const char *my_username;  // may be NULL
  SkypeSession *session = nullptr;  // the connection's; NULL without one
};
