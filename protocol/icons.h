// Buddy icons from Skype, and the own icon to Skype.
#pragma once

#include <blist.h>
#include <connection.h>
#include <imgstore.h>

#include <cstdint>

void skype_update_buddy_icon(PurpleBuddy *buddy);

// The icon fetch in two halves, so that several can be on their way at once.
// _start sends the avatar request and fills `fetch`; FALSE when nothing was
// sent (avatars unsupported, the client not answering, or no temporary file,
// in which case the icon has been removed already). _finish takes the reply,
// applies the icon and releases what `fetch` holds.
struct SkypeIconFetch {
  std::uint32_t number = 0;
  gchar *path = nullptr;
};
gboolean skype_update_buddy_icon_start(PurpleBuddy *buddy, SkypeIconFetch *fetch);
void skype_update_buddy_icon_finish(PurpleBuddy *buddy, SkypeIconFetch *fetch);
// TRUE while the first avatar request is on its way: until the client has
// answered one, requests go one at a time, so a client without avatars is
// asked only once.
gboolean skype_buddy_icon_fetch_must_wait();
void skype_set_buddy_icon(PurpleConnection *gc, PurpleStoredImage *img);
