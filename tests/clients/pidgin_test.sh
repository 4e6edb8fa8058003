#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Logs a Skype account in through the real Pidgin (GTK) on a private Xvfb,
# with a configuration folder of its own and a private D-Bus session through
# which pidgin_session.py drives it and reads its state. It checks the saved
# buddy list, presence both ways, messages, a group chat and the room list
# (once the plugin holds conversations) and a logout, and keeps screenshots.
# With --menus it checks the account's menu and a buddy's context menu
# instead, with a probe plugin of its own (pidgin_menu_probe.c) loaded.
#
# Usage: pidgin_test.sh [--menus] PLUGIN_DIR SIMULATOR SOURCE_DIR SCREENSHOT_DIR [PROFILE]
# PROFILE defaults to the demo profile, so the screenshots show the demo.
set -u

menus=()
[ "${1:-}" = --menus ] && { menus=(--menus); shift; }

plugin_dir=$(realpath "$1")
simulator=$(realpath "$2")
source_dir=$(realpath "$3")
screenshots=$(realpath -m "$4")
profile=$(realpath "${5:-$source_dir/sim/profiles/demo.ini}")
here=$(dirname "$(realpath "$0")")
account=$(sed -n 's/^handle=//p' "$profile" | head -n 1)

for program in pidgin dbus-daemon xdotool import; do
  command -v "$program" >/dev/null || { echo "$program is not installed (bash scripts/setup.sh)" >&2; exit 1; }
done

source "$source_dir/demo/services.sh" || exit 1
test_services_begin pidgin-test

start_display || exit 1
start_simulator "$simulator" "$profile" || exit 1

# A session bus of our own: Pidgin registers its interface there, and no
# desktop session's bus is touched.
start_service dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus"
wait_for_file "$work/bus" 10 || { echo "dbus-daemon did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"

config=$work/pidgin
mkdir -p "$config/plugins" "$work/home" "$screenshots"
ln -s "$plugin_dir/libskype.so" "$config/plugins/libskype.so"
probe_prefs=
if [ ${#menus[@]} -gt 0 ]; then
  pkg-config --exists pidgin gtk+-2.0 || { echo "pidgin-dev is not installed (bash scripts/setup.sh)" >&2; exit 1; }
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -std=c99 -Wall -Wextra -Werror -shared -fPIC -o "$config/plugins/pidgin_menu_probe.so" \
    "$here/pidgin_menu_probe.c" $(pkg-config --cflags --libs pidgin gtk+-2.0 purple) || exit 1
  probe_prefs="<pref name='plugins'><pref name='loaded' type='pathlist'>
      <item value='$config/plugins/pidgin_menu_probe.so'/></pref></pref>"
fi
write_accounts_xml "$config/accounts.xml" "$account" gtk-gaim
# Offline contacts shown, no sounds, no tray icon, no tabs; windows that fit
# the screenshots.
cat >"$config/prefs.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<pref version='1' name='/'>
  <pref name='pidgin'>
    $probe_prefs
    <pref name='blist'>
      <pref name='show_offline_buddies' type='bool' value='1'/>
      <pref name='show_empty_groups' type='bool' value='0'/>
      <pref name='show_buddy_icons' type='bool' value='1'/>
      <pref name='x' type='int' value='0'/>
      <pref name='y' type='int' value='0'/>
      <pref name='width' type='int' value='300'/>
      <pref name='height' type='int' value='660'/>
    </pref>
    <pref name='sound'>
      <pref name='method' type='string' value='none'/>
    </pref>
    <pref name='docklet'>
      <pref name='show' type='string' value='never'/>
    </pref>
    <pref name='conversations'>
      <pref name='tabs' type='bool' value='0'/>
      <pref name='im'>
        <pref name='x' type='int' value='0'/>
        <pref name='y' type='int' value='0'/>
        <pref name='width' type='int' value='560'/>
        <pref name='height' type='int' value='340'/>
      </pref>
      <pref name='chat'>
        <pref name='x' type='int' value='0'/>
        <pref name='y' type='int' value='0'/>
        <pref name='width' type='int' value='560'/>
        <pref name='height' type='int' value='320'/>
      </pref>
    </pref>
  </pref>
</pref>
XML

# The menu labels are checked as the plugin writes them, untranslated.
locale=()
[ ${#menus[@]} -gt 0 ] && locale=(LC_ALL=C.UTF-8 LANGUAGE=)
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache NO_AT_BRIDGE=1 \
  start_service pidgin env "${locale[@]}" pidgin -d -c "$config"
pidgin_pid=${SERVICES_PIDS[-1]}

# The conversation steps need the plugin's conversations (its send_im).
conversations=()
grep -q 'prpl_info.send_im = ' "$source_dir/plugin/libskype.cpp" && conversations=(--conversations)

# Debian's own Python, which python3-dbus belongs to (another python3 may
# come first on the search path).
/usr/bin/python3 "$here/pidgin_session.py" --config "$config" --control "$SIMULATOR_DIR/control.sock" \
  --profile "$profile" --account "$account" --screenshots "$screenshots" "${conversations[@]}" "${menus[@]}" || exit 1
if ! kill -0 "$pidgin_pid" 2>/dev/null; then
  echo "FAILED: Pidgin is no longer running" >&2
  exit 1
fi

# Pidgin quits (as on SIGTERM from a session manager) while its display is
# still there, unloading the plugin, and must not crash on the way out.
kill -TERM "$pidgin_pid"
wait_for_exit "$pidgin_pid" 15
if kill -0 "$pidgin_pid" 2>/dev/null; then
  echo "FAILED: Pidgin did not quit within 15 seconds" >&2
  exit 1
fi
wait "$pidgin_pid"
status=$?
if [ "$status" != 0 ] || grep -q 'has segfaulted' "$work/pidgin.log"; then
  echo "FAILED: Pidgin did not quit cleanly (exit status $status)" >&2
  exit 1
fi
echo "Pidgin quit cleanly"
passed=1
