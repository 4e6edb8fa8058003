// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/debug.h"

#include <eventloop.h>

#include <cstring>

#include "channel/glib_ptr.h"
#include "channel/main_loop_handoff.h"
#include "channel/threads.h"

namespace {

// libpurple writes a line only when its own output is on or a UI takes the
// lines; with neither (a host such as bitlbee without debugging) each line
// would be formatted and carried to the main loop to be dropped there. The
// UI's own filter is not asked: it may only be called on the main thread,
// and a debug window opened meanwhile shows the line.
bool libpurple_writes_debug_lines() {
  if (purple_debug_is_enabled()) return true;
  const PurpleDebugUiOps *ops = purple_debug_get_ui_ops();
  return ops != nullptr && ops->print != nullptr;
}

// Whether the UI takes a line of this level and category (main thread).
bool ui_takes(PurpleDebugLevel level, const gchar *category) {
  const PurpleDebugUiOps *ops = purple_debug_get_ui_ops();
  if (ops == nullptr || ops->print == nullptr) return false;
  return ops->is_enabled == nullptr || ops->is_enabled(level, category);
}

}  // namespace

void skype_debug_vargs(PurpleDebugLevel level, const gchar *category, const gchar *format,
                       va_list args) {
  skype_assert_no_lock_held("skype_debug");
  // Without an event loop there is no main loop to carry the line to.
  if (purple_eventloop_get_ui_ops() == nullptr) return;
  if (!libpurple_writes_debug_lines()) return;
  // On the main thread with nothing queued before it, the line is written at
  // once: it is in order, and carrying it would wake the main loop for it.
  if (skype_on_main_thread() && skype_main_loop_handoff_empty()) {
    // Here the UI's filter may be asked: a line it drops is not formatted.
    if (!purple_debug_is_enabled() && !ui_takes(level, category)) return;
    GCharPtr message(g_strdup_vprintf(format, args));
    purple_debug(level, category, "%s", message.get());
    return;
  }
  SkypeDebugWrapper *wrapper = g_new0(SkypeDebugWrapper, 1);
  wrapper->level = level;
  wrapper->category = g_strdup(category);
  wrapper->message = g_strdup_vprintf(format, args);
  const std::size_t bytes = std::strlen(wrapper->message) + std::strlen(wrapper->category);
  if (!skype_main_loop_handoff(skype_debug_cb, wrapper, bytes)) {
    g_free(wrapper->category);
    g_free(wrapper->message);
    g_free(wrapper);
  }
}

gboolean skype_debug_cb(gpointer data) {
  auto *wrapper = static_cast<SkypeDebugWrapper *>(data);
  if (wrapper == nullptr) return FALSE;
  // The line is already formatted: it goes out as text, never as a format.
  purple_debug(wrapper->level, wrapper->category, "%s", wrapper->message);
  g_free(wrapper->category);
  g_free(wrapper->message);
  g_free(wrapper);
  return FALSE;
}

void skype_debug(PurpleDebugLevel level, const gchar *category, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  skype_debug_vargs(level, category, format, args);
  va_end(args);
}

void skype_debug_info(const gchar *category, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  skype_debug_vargs(PURPLE_DEBUG_INFO, category, format, args);
  va_end(args);
}

void skype_debug_warning(const gchar *category, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  skype_debug_vargs(PURPLE_DEBUG_WARNING, category, format, args);
  va_end(args);
}

void skype_debug_error(const gchar *category, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  skype_debug_vargs(PURPLE_DEBUG_ERROR, category, format, args);
  va_end(args);
}
