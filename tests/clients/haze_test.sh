#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Logs a Skype account in through telepathy-haze, Telepathy's connection
# manager built on libpurple, on a private D-Bus session bus, with
# haze_session.py as the Telepathy client (as Empathy or KDE Telepathy are,
# through Mission Control): the protocol and its parameters, the contact
# list with groups and aliases, presence with mood texts both ways, a
# message and typing notices each way, and the logout.
#
# haze gives libpurple a throw-away user folder and adds no plugin folder of
# its own, nor does libpurple 2 read one from the environment: haze loads
# only the plugins in libpurple's system folder. So the test runs in a mount
# namespace of its own, in which that folder holds the built plugin alone;
# without one (not root, and no user namespaces) it is skipped.
#
# Usage: haze_test.sh PLUGIN_DIR SIMULATOR SOURCE_DIR
set -u

plugin_dir=$(realpath "$1")
simulator=$(realpath "$2")
source_dir=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
haze=/usr/lib/telepathy/telepathy-haze

[ -x "$haze" ] || { echo "telepathy-haze is not installed (bash scripts/setup.sh)" >&2; exit 1; }
for program in dbus-daemon unshare mount pkg-config; do
  command -v "$program" >/dev/null || { echo "$program is not installed (bash scripts/setup.sh)" >&2; exit 1; }
done
# Debian's own Python, which python3-dbus and python3-gi belong to.
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null ||
  { echo "python3-dbus or python3-gi is not installed (bash scripts/setup.sh)" >&2; exit 1; }

if [ -z "${HAZE_TEST_NAMESPACE:-}" ]; then
  namespace=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "skipped: cannot make a mount namespace (${namespace[*]})"
    exit 77
  fi
  HAZE_TEST_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$@"
fi

source "$source_dir/demo/services.sh" || exit 1
test_services_begin haze-test

# libpurple's system plugin folder, as haze sees it: the built plugin only.
system_plugins=$(pkg-config --variable=plugindir purple)
mkdir -p "$work/system-plugins" "$work/tmp"
ln -s "$plugin_dir/libskype.so" "$work/system-plugins/libskype.so"
mount --bind "$work/system-plugins" "$system_plugins" || exit 1

start_display || exit 1
start_simulator "$simulator" "$source_dir/sim/profiles/basic.ini" || exit 1

# A session bus of our own; haze is started on it by hand (not by D-Bus
# activation), so that its log is ours.
start_service dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus"
wait_for_file "$work/bus" 10 || { echo "dbus-daemon did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
# haze makes its libpurple user folder below TMPDIR.
TMPDIR="$work/tmp" HAZE_PERSIST=1 HAZE_DEBUG=all start_service haze "$haze"

/usr/bin/python3 -B "$here/haze_session.py" --control "$SIMULATOR_DIR/control.sock" \
  --account testuser --timeout 20 || exit 1
passed=1
