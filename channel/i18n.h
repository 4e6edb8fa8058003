// SPDX-License-Identifier: GPL-2.0-or-later
// Translation of user-visible texts in the plugin's text domain
// (GETTEXT_PACKAGE, a compile definition): _() translates, N_() marks.
#pragma once

#include <glib/gi18n-lib.h>
