// SPDX-License-Identifier: GPL-2.0-or-later
// What the user is told when Skype refuses a command or does not answer it.
#pragma once

#include "channel/skype_requests.h"

#include <connection.h>

#include <string>

// Why a request has no value, in the user's words: Skype's own text for a
// refusal (control characters removed), that Skype answered something else,
// or that Skype did not answer or is gone. Translated; plain text.
std::string skype_refusal_reason(const SkypeReply &reply);

// An error notice on `gc`: `title`, `primary` and the reason below them.
void skype_notify_refusal(PurpleConnection *gc, const char *title, const char *primary,
                          const SkypeReply &reply);

// `format`, a translated text with one "%s", with `name` in its place: the
// first line of a notice that names what failed.
std::string skype_notice_naming(const char *format, const char *name);

// The one rule for what the user is told of: true for Skype's refusal, an
// answer that does not fit the question, one too long to take, and no
// answer in time. A lost client is not: the connection's error tells of it
// once for every operation. Every handler that tells the user of a failed
// request asks this.
bool skype_refusal_to_tell(const SkypeReply &reply);

// Sends `command` for `gc`. A refusal or no answer in time is an error
// notice: `title`, `primary` and the reason. `then`, when given, runs after
// it with every outcome.
void skype_request_or_notify(PurpleConnection *gc, const std::string &command, const char *title,
                             const std::string &primary, SkypeReplyHandler then = nullptr);

// Sends `command` for `owner` where the user did not ask for it (marks,
// typing notices, the idle timer, the hidden window): what the user would
// be told of is only a debug line. `then`, when given, runs after it with
// every outcome.
void skype_request_quietly(const void *owner, const std::string &command,
                           SkypeReplyHandler then = nullptr);

// True while `gc` is one of libpurple's connections: a handler that may
// outlive its connection checks this before it touches it.
bool skype_connection_alive(PurpleConnection *gc);
