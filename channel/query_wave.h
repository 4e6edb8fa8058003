// Property queries whose replies are read by length: "GET <object> <id>
// <property>" (or "GET PROFILE <property>") is answered with the words after
// "GET", a space and the value.
#pragma once

#include "channel/glib_ptr.h"

#include <string>
#include <vector>

// Sends every query and then collects every reply, so the waits overlap and
// the whole wave costs at most about one reply time-out. The replies come in
// the order of the queries: "" for a query without a usable reply.
std::vector<GCharPtr> skype_query_replies(const std::vector<std::string> &queries);

// The same wave, each reply read as the value after its echo.
std::vector<std::string> skype_query_values(const std::vector<std::string> &queries);

// The value in the reply to one such query: the reply after the echo of the
// query's words, or "" when the reply does not begin with that echo.
std::string skype_value_after_echo(const std::string &query, const char *reply);
