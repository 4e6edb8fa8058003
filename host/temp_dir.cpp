// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/temp_dir.h"

#include "channel/glib_ptr.h"

#include <ftw.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace host {

// Creates temporary directories through GLib and deletes them with an nftw walk; creation fails by
// exception, while entries that cannot be removed are only reported on stderr.
std::string make_temp_dir(const char *name_template) {
  GError *raw_error = nullptr;
  GCharPtr path(g_dir_make_tmp(name_template, &raw_error));
  GErrorPtr error(raw_error);
  if (!path) throw std::runtime_error(std::string("cannot make a temporary directory: ") + error->message);
  return path.get();
}

namespace {

// Returns 0 even after a failed removal, since any other value would end the walk and leave the
// remaining entries.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  if (std::remove(path) != 0) std::perror(path);
  return 0;
}

}  // namespace

// Children must go before their directory because std::remove deletes only empty ones.
void remove_tree(const std::string &path) {
  if (path.empty()) return;
  // Depth first, without following symbolic links out of the tree.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace host
