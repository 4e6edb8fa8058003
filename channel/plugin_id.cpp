// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/plugin_id.h"

PurplePlugin *this_plugin = nullptr;
