// The notification dispatcher: every unnumbered message from the Skype client
// arrives here on the libpurple main loop and is routed by its object word.
#pragma once

#include "events/notification.h"

#include <glib.h>

// The main-loop callback for one notification; takes the g_malloc'd text and
// always returns FALSE.
gboolean skype_handle_received_message(gpointer message);

// Handlers of the dispatcher's table. Those for object words whose handling
// comes later are empty until then; file transfers and calls have headers
// of their own.
void skype_handle_connstatus(const SkypeNotification &n);
void skype_handle_windowstate(const SkypeNotification &n);
void skype_handle_user_event(const SkypeNotification &n);
void skype_handle_message_event(const SkypeNotification &n);
void skype_handle_chatmessage_event(const SkypeNotification &n);
void skype_handle_chat_event(const SkypeNotification &n);
void skype_handle_chatmessages_event(const SkypeNotification &n);
void skype_handle_application_event(const SkypeNotification &n);
