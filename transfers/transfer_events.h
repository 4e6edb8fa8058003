// SPDX-License-Identifier: GPL-2.0-or-later
// File transfers: Skype carries out every transfer itself; each one is
// mirrored as a libpurple transfer so that it shows in the transfer list with
// its name, size, progress and outcome (in bitlbee, which would offer it to
// the IRC client as a DCC that never delivers, an incoming file is told of
// instead).
#pragma once

#include <blist.h>
#include <glib.h>
#include <ft.h>

struct SkypeNotification;

// The buddy menu's "Send File": Skype opens its own file dialog for the
// buddy; a refusal is an error notice.
void skype_send_file_from_blist(PurpleBlistNode *node, gpointer data);

// The dispatcher's handler for "FILETRANSFER" notifications.
void skype_handle_filetransfer_event(const SkypeNotification &n);

// 0 when the transfer mirrors the Skype transfer `id` (a text), as
// g_list_find_custom expects.
gint skype_find_filetransfer(gconstpointer xfer, gconstpointer id);

// Sets a transfer's status, emitting libpurple's transfer signal for it
// first: signal handlers still see the previous status.
void skype_xfer_set_status(PurpleXfer *xfer, PurpleXferStatusType status);

// Accepting or declining in libpurple: Skype's own window deals with the
// transfer, so both do nothing.
void skype_accept_transfer(PurpleXfer *xfer);
void skype_decline_transfer(PurpleXfer *xfer);

// A Skype value read as a decimal long: leading white space and a sign
// allowed, reading stops at the first non-digit, no digits give 0.
long skype_parse_long(const char *text);

// The user-visible text for a Skype failure reason (translated, filled with
// `who` where it names the other party), or NULL when the reason shows none.
// g_free'd.
gchar *skype_transfer_failure_text(const char *reason, const char *who);
