// SPDX-License-Identifier: GPL-2.0-or-later
// Owning holders for memory that GLib allocated, so every early return frees it.
#pragma once

#include <glib.h>

#include <memory>

struct GFreeDeleter {
  void operator()(void *p) const noexcept { g_free(p); }
};
struct GStrvDeleter {
  void operator()(gchar **v) const noexcept { g_strfreev(v); }
};
struct GErrorDeleter {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};

// A string allocated by GLib (g_strdup, g_strdup_printf, g_strndup ...).
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
// A NULL-terminated string vector from g_strsplit.
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The text of a GLib string, or "" when it holds none.
inline const char *text_or_empty(const GCharPtr &s) { return s ? s.get() : ""; }
