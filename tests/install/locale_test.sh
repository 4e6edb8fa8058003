#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The plugin finds its translations however it was installed: copied into a
# personal plugin folder with its locale/ folder, installed below another
# prefix with `cmake --install --prefix`, or linked into a plugin folder.
# Each install is loaded by the test host (SKYPE_TEST_PLUGIN_DIR), which
# checks the German option labels and the locale folder the plugin bound.
# Everything goes into throw-away folders.
# Usage: locale_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/skype-locale.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# check NAME PLUGIN_DIR EXPECTED_LOCALE_DIR
check() {
  if SKYPE_TEST_PLUGIN_DIR=$2 SKYPE_TEST_EXPECT_LOCALEDIR=$3 \
     "$build/tests/translation_test" --gtest_filter='Languages/Translated.AccountSettingsAreLabelled/German' \
     >"$tmp/$1.log" 2>&1; then
    echo "$1: German option labels from $3"
  else
    cat "$tmp/$1.log" >&2
    fail "$1: the plugin in $2 did not show its German option labels from $3"
  fi
}

# 1. A personal install, as the README says: the plugin and its locale/ folder.
mkdir -p "$tmp/home/.purple/plugins"
cp -r "$build/plugins/." "$tmp/home/.purple/plugins/"
check personal "$tmp/home/.purple/plugins" "$tmp/home/.purple/plugins/locale"

# 2. Another prefix: the translations lie below it, not beside the plugin.
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || fail "install: $(cat "$tmp/install.log")"
plugin=$(find "$prefix" -name libskype.so | head -n 1)
if [ -z "$plugin" ]; then
  fail "cmake --install --prefix $prefix installed no libskype.so"
else
  check prefix "$(dirname "$plugin")" "$prefix/share/locale"
fi

# 3. A symbolic link to the built plugin: found beside the file it points to.
mkdir -p "$tmp/linked"
ln -s "$build/plugins/libskype.so" "$tmp/linked/libskype.so"
check symlink "$tmp/linked" "$build/plugins/locale"

[ "$failures" = 0 ] && echo "locale: every install found its translations"
exit $((failures > 0))
