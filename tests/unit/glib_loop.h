// SPDX-License-Identifier: GPL-2.0-or-later
// A main loop for unit tests that send requests: while a GLibLoop lives,
// libpurple's event loop is GLib's default context, where the plugin's
// time-outs and hand-overs to the main loop run.
#pragma once

#include <eventloop.h>
#include <glib.h>

#include <functional>

namespace unit {

class GLibLoop {
 public:
  GLibLoop() { purple_eventloop_set_ui_ops(&ops_); }
  ~GLibLoop() {
    // What the test left behind must not run in the next one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    purple_eventloop_set_ui_ops(nullptr);
  }
  GLibLoop(const GLibLoop &) = delete;
  GLibLoop &operator=(const GLibLoop &) = delete;

  // Runs the loop until done() holds or timeout_ms passed; returns done().
  static bool run_until(const std::function<bool()> &done, int timeout_ms) {
    bool expired = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(timeout_ms),
        [](gpointer flag) -> gboolean {
          *static_cast<bool *>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    bool finished = done();
    while (!finished && !expired) {
      g_main_context_iteration(nullptr, TRUE);
      finished = done();
    }
    if (!expired) g_source_remove(timer);
    return finished;
  }

 private:
  static guint add(guint interval, GSourceFunc function, gpointer data) {
    return g_timeout_add(interval, function, data);
  }
  static gboolean remove(guint handle) { return g_source_remove(handle); }

  PurpleEventLoopUiOps ops_ = {add, remove, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr};
};

}  // namespace unit
