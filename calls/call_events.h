// SPDX-License-Identifier: GPL-2.0-or-later
// Calls: the user calls a number or a buddy from the menus; when a Skype
// call to the user rings, the user is asked whether to answer it, and the
// Skype client answers or hangs up.
#pragma once

#include <blist.h>
#include <connection.h>
#include <glib.h>
#include <plugin.h>

#include <string>

struct SkypeNotification;

// The account menu's "Call...": asks for a number or Skype name to call.
void skype_call_number_request(PurplePluginAction *action);
// OK callback of that prompt, with the action's connection: calls the
// number or Skype name as typed.
void skype_call_number(gpointer connection, const char *number);
// The buddy menu's "Call...": nothing is started while a call with the
// buddy is under way (the user is told so).
void skype_call_user_from_blist(PurpleBlistNode *node, gpointer data);
// The buddy menu's "Hang up": ends the call under way with the buddy.
void skype_hang_up_from_blist(PurpleBlistNode *node, gpointer data);
// The id of a call under way with `who` on this connection, "" when none.
std::string skype_call_with(PurpleConnection *gc, const char *who);

// The dispatcher's handler for "CALL" notifications.
void skype_handle_call_event(const SkypeNotification &n);

// Action callbacks of the call question; `token` names the open question.
// A question that was closed meanwhile sends nothing; Skype's refusal to
// answer or hang up is an error notice.
void skype_call_accept_cb(gpointer token, int action);
void skype_call_reject_cb(gpointer token, int action);

// The call type in a reply to "GET CALL <id> TYPE": the value up to its first
// underscore, at most 8 characters; "" when the reply has another form.
std::string skype_call_type(const char *reply);
