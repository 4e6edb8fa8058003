#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build into throw-away folders only (DESTDIR is always set) and
# checks where the files land: libpurple's plugin folder, Pidgin's
# protocol icon folder and the hicolor icon theme (the Telepathy protocol
# icon) under the prefix, and all of it under another prefix when one is
# given.
# Usage: install_test.sh BUILD_DIR
set -u
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/skype-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

icons() {
  local size name
  for size in 16 22 48; do
    for name in skype skypeout; do echo "$1/$size/$name.png"; done
  done
}
telepathy_icons() {
  local size
  for size in 16 22 48; do echo "$1/icons/hicolor/${size}x$size/apps/im-morvenhale-skype.png"; done
}

# 1. The configured prefix: libpurple's own, unless one was chosen.
DESTDIR=$tmp/stage cmake --install "$build" >"$tmp/stage.log" 2>&1 || fail "install: $(cat "$tmp/stage.log")"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" = "$(pkg-config --variable=prefix purple)" ]; then
  for file in "$(pkg-config --variable=plugindir purple)/libskype.so" \
              $(icons "$(pkg-config --variable=datadir purple)/pixmaps/pidgin/protocols") \
              $(telepathy_icons "$(pkg-config --variable=datadir purple)") \
              "$(pkg-config --variable=datadir purple)/pixmaps/pidgin/emblems/16/skypeout.png"; do
    [ -f "$tmp/stage$file" ] || fail "missing $file"
  done
else
  echo "prefix $prefix is not libpurple's: skipping the check of the default folders"
fi

# 2. Another prefix takes everything along, the plugin folder included.
other=/opt/skype-install-test
DESTDIR=$tmp/moved cmake --install "$build" --prefix "$other" >"$tmp/moved.log" 2>&1 ||
  fail "install --prefix: $(cat "$tmp/moved.log")"
while IFS= read -r file; do
  case "$file" in "$tmp/moved$other/"*) ;; *) fail "outside the prefix: ${file#"$tmp/moved"}" ;; esac
done < <(find "$tmp/moved" -type f)
plugindir=$(pkg-config --variable=plugindir purple)
expected="$other/${plugindir#"$(pkg-config --variable=prefix purple)/"}/libskype.so"
[ -f "$tmp/moved$expected" ] || fail "missing $expected"
for file in $(icons "$other/share/pixmaps/pidgin/protocols") $(telepathy_icons "$other/share") \
            "$other/share/pixmaps/pidgin/emblems/16/skypeout.png"; do
  [ -f "$tmp/moved$file" ] || fail "missing $file"
done

[ "$failures" = 0 ] && echo "install: all files where expected"
exit $((failures > 0))
