// SPDX-License-Identifier: GPL-2.0-or-later
// Buddy information and the search for Skype users.
#pragma once

#include <connection.h>
#include <notify.h>
#include <plugin.h>

#include <ctime>
#include <string>

// The protocol's get_info slot: opens the information window for `username`.
void skype_get_info(PurpleConnection *gc, const char *username);

// Account action: asks for the text to search for.
void skype_show_search_users(PurplePluginAction *action);
// OK callback of the search prompt (user data: the connection).
void skype_search_users(PurpleConnection *gc, const char *searchterm);
// The results window's add button: the add-buddy dialog for the row's name.
void skype_searchresults_add_buddy(PurpleConnection *gc, GList *row, gpointer user_data);

// Conversions of the information window's values, each a g_free'd text,
// "" when there is nothing to show.
// TIMEZONE (seconds offset by a day) as "UTC", "UTC+1", "UTC−5", "UTC+5:30".
gchar *skype_format_timezone(const char *seconds);
// LASTONLINETIMESTAMP (seconds since the epoch) as a local date and time;
// "" for a contact never seen online (0).
gchar *skype_format_last_online(const char *timestamp);
// BIRTHDAY (YYYYMMDD) as a short date; "" when it is no real date.
gchar *skype_format_birthday(const char *birthday);
// LANGUAGE and COUNTRY ("en English", "gb United Kingdom") as their names.
gchar *skype_language_name(const char *language);
gchar *skype_country_name(const char *country);
