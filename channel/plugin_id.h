// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin's protocol id and its libpurple handle, for every layer: the
// handle is kept here, and the plugin's root (plugin/libskype.cpp) sets it
// when libpurple initialises the plugin.
#pragma once

#include <plugin.h>

#define SKYPE_PLUGIN_ID "prpl-morvenhale-skype"

// NULL until libpurple initialised the plugin. Main thread.
extern PurplePlugin *this_plugin;
