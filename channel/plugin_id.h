// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin's protocol id and its libpurple handle, for every layer: the
// plugin's root (plugin/libskype.cpp) defines the handle when libpurple
// loads the plugin.
#pragma once

#include <plugin.h>

#define SKYPE_PLUGIN_ID "prpl-morvenhale-skype"

// NULL until libpurple initialised the plugin.
extern PurplePlugin *this_plugin;
