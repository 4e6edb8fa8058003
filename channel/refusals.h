// What the user is told when Skype refuses a command or does not answer it.
#pragma once

#include "channel/skype_requests.h"

#include <connection.h>

#include <string>

// Why a request has no value, in the user's words: Skype's own text for a
// refusal (control characters removed), or that Skype did not answer or is
// gone. Translated; plain text.
std::string skype_refusal_reason(const SkypeReply &reply);

// An error notice on `gc`: `title`, `primary` and the reason below them.
void skype_notify_refusal(PurpleConnection *gc, const char *title, const char *primary,
                          const SkypeReply &reply);

// True while `gc` is one of libpurple's connections: a handler that may
// outlive its connection checks this before it touches it.
bool skype_connection_alive(PurpleConnection *gc);
