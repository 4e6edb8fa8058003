#include "events/event_hooks.h"

namespace {

// Plain data, no destructor: set at start-up and read until the process ends.
SkypeEventHooks hooks_in_use;

}  // namespace

void skype_events_set_hooks(const SkypeEventHooks &hooks) { hooks_in_use = hooks; }

const SkypeEventHooks &skype_event_hooks() { return hooks_in_use; }
