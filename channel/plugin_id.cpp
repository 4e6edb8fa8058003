#include "channel/plugin_id.h"

PurplePlugin *this_plugin = nullptr;
