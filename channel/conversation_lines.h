// SPDX-License-Identifier: GPL-2.0-or-later
// Lines of the plugin's own in a conversation: what Skype refused there and
// what happened (a missed call, a file offered), said by nobody in it. Each
// host gets them in a form it shows: Pidgin and Finch show them as error or
// system lines. bitlbee passes on only what someone said (or what the user
// sent elsewhere): there a chat's channel gets the line from "skype", who is
// no member of it, and a one-to-one conversation a notice in the control
// channel under the contact's name.
#pragma once

#include <account.h>
#include <conversation.h>

enum class SkypeLine {
  Notice,  // something happened
  Error,   // something the user did was refused or did not happen
};

// Writes `text` (plain text, lines separated by line feeds) into `conv`.
// Nothing for a NULL conversation or text.
void skype_write_line(PurpleConversation *conv, SkypeLine kind, const char *text);

// The account's one-to-one conversation with `who`, opened when there is
// none (a line for it must be seen). NULL for a NULL or empty name.
PurpleConversation *skype_dialog_with(PurpleAccount *account, const char *who);

// True when the host is bitlbee.
bool skype_host_is_bitlbee();
