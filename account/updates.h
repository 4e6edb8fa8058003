// SPDX-License-Identifier: GPL-2.0-or-later
// Update checks: the Skype client's version against the version-check
// service, and the plugin's own version against the plugin update server.
// The hosts of the version-check service and of the download page are
// libpurple preferences (see skype_add_service_settings); the plugin update
// server is a build setting (SKYPE_PLUGIN_UPDATE_SERVER), empty unless the
// build names one, and without it there is no plugin check.
#pragma once

#include <connection.h>
#include <plugin.h>
#include <util.h>

#include <array>
#include <string>
#include <string_view>

// The preferences holding the hosts, with their defaults: a host or
// host:port, reached over https, or an address with its own scheme
// ("http://127.0.0.1:8080", for a local stand-in).
#define SKYPE_PREF_VERSION_HOST "/plugins/prpl/skype/version_check_host"
#define SKYPE_PREF_DOWNLOAD_HOST "/plugins/prpl/skype/download_host"
// When the automatic checks last ran, seconds since the epoch as text.
#define SKYPE_PREF_LAST_UPDATE_CHECK "/plugins/prpl/skype/last_update_check"
void skype_add_service_settings();

// Account actions "Check for Skype updates..." and "Check for plugin updates...".
void skype_program_update_check(PurplePluginAction *action);
void skype_plugin_update_check(PurplePluginAction *action);

// After login: with the account setting "check_for_updates" on (it is off
// unless the user turns it on), both checks run, at most once a day; they
// speak up only when there is a newer version.
void skype_automatic_update_checks(PurpleConnection *gc);

// libpurple URL callbacks; user data: the check (local version, whether it
// runs automatically), released by the callback.
void skype_program_update_callback(PurpleUtilFetchUrlData *url_data, gpointer user_data,
                                   const gchar *url_text, gsize len,
                                   const gchar *error_message);
void skype_plugin_update_callback(PurpleUtilFetchUrlData *url_data, gpointer user_data,
                                  const gchar *url_text, gsize len, const gchar *error_message);

// The version in an answer: one to four numbers of at most nine digits,
// joined by dots, white space around them dropped. "" for any other text.
std::string skype_version_text(std::string_view text);
// A version text "a.b.c.d" as four numbers; numbers that cannot be read
// count as 0.
std::array<int, 4> skype_parse_version(const std::string &text);
// TRUE when `server` is newer: at the first position where the numbers
// differ, the server's is greater.
bool skype_version_is_newer(const std::string &local, const std::string &server);

// The plugin update server: a host, host:port or an address with its own
// scheme, as the build named it; "" for none, and then the account menu
// offers no plugin check and none runs.
const char *skype_plugin_update_server();
bool skype_has_plugin_update_server();
// Puts another server in the build's place (tests: a local stand-in);
// nullptr goes back to the build's.
void skype_set_plugin_update_server(const char *address);

// The two request addresses; outside texts go in escaped.
std::string skype_version_check_url(const std::string &local_version);
std::string skype_plugin_check_url(const char *plugin_path);
