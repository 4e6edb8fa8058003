# SPDX-License-Identifier: GPL-2.0-or-later
# Shell helpers shared by scripts/demo and the real-client tests: a private
# X display, the Skype client simulator and other background services, all
# stopped again by services_stop (call it from an EXIT trap).
#
# Usage: source this file, then services_init DIR; start_display; ...

SERVICES_PIDS=()

# services_init DIR: the folder for logs, sockets and private configuration.
services_init() {
  SERVICES_DIR=$1
  mkdir -p "$SERVICES_DIR"
}

# Runs a command in the background in a session of its own, so that
# services_stop ends it together with any children; output goes to a log.
# start_service NAME COMMAND...
start_service() {
  local name=$1
  shift
  setsid "$@" </dev/null >"$SERVICES_DIR/$name.log" 2>&1 &
  SERVICES_PIDS+=("$!")
}

# test_services_begin NAME: for the real-client tests: a private work folder
# ($work) holding the services, and a clean-up at exit that stops them and,
# unless the test set passed=1, prints their logs. A test may define
# before_cleanup, which runs first (to show a client's screen, say).
test_services_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  services_init "$work"
  passed=0
  trap test_services_end EXIT
  trap 'exit 1' HUP INT TERM
}

test_services_end() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  services_stop
  [ "$passed" = 1 ] || services_print_logs
  rm -rf "$work"
}

# write_accounts_xml FILE ACCOUNT UI: a libpurple accounts.xml holding the
# Skype account ACCOUNT, logging in at start for the user interface UI
# ("gnt-purple" for Finch, "gtk-gaim" for Pidgin). Auto-start and update
# checks are off: the simulator is the Skype client.
write_accounts_xml() {
  cat >"$1" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<account version='1.0'>
  <account>
    <protocol>prpl-morvenhale-skype</protocol>
    <name>$2</name>
    <settings>
      <setting name='skype_autostart' type='bool'>0</setting>
      <setting name='check_for_updates' type='bool'>0</setting>
    </settings>
    <settings ui='$3'>
      <setting name='auto-login' type='bool'>1</setting>
    </settings>
  </account>
</account>
XML
}

# wait_for_file PATH SECONDS: true once PATH exists.
wait_for_file() {
  local path=$1 deadline=$((SECONDS + $2))
  while [ ! -e "$path" ]; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# wait_for_exit PID SECONDS: waits while a process that is not our child
# (e.g. one in a tmux pane) still runs.
wait_for_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
}

# Starts Xvfb on a free display number and exports DISPLAY for it.
# The number is claimed with an flock that Xvfb inherits, as the tests claim
# theirs (host/display_claim.cpp: same folder, same range), so no two of our
# servers ever share a number, not even while one of them shuts down.
start_display() {
  local claims=/tmp/skype-test-displays
  mkdir -p "$claims" 2>/dev/null && chmod 1777 "$claims" 2>/dev/null
  local first=400 count=4000 i n attempts=0
  local offset=$(( $$ % count ))
  for ((i = 0; i < count && attempts < 5; i++)); do
    n=$(( first + (offset + i) % count ))
    exec {DISPLAY_CLAIM_FD}<>"$claims/$n.lock" || continue
    if ! flock -n "$DISPLAY_CLAIM_FD" || [ -e "/tmp/.X$n-lock" ]; then
      exec {DISPLAY_CLAIM_FD}>&-
      continue
    fi
    attempts=$((attempts + 1))
    # -noreset: a server resets when its last client (the probe below)
    # leaves, and refuses clients that connect meanwhile.
    setsid Xvfb ":$n" -noreset -nolisten tcp -screen 0 1024x768x24 \
      </dev/null >>"$SERVICES_DIR/xvfb.log" 2>&1 &
    local pid=$!
    local deadline=$((SECONDS + 15))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        SERVICES_PIDS+=("$pid")
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exec {DISPLAY_CLAIM_FD}>&-
  done
  echo "Xvfb did not start" >&2
  return 1
}

# The plugin attaches only to the window of the Skype client program; in the
# demo and the client tests the simulator is that program.
export SKYPE_CLIENT_PROGRAM=${SKYPE_CLIENT_PROGRAM:-skype_sim}

# start_simulator PROGRAM PROFILE: the simulator in the background, waiting
# until it has published its window. Its control socket is
# $SIMULATOR_DIR/control.sock.
start_simulator() {
  SIMULATOR_DIR="$SERVICES_DIR/simulator"
  mkdir -p "$SIMULATOR_DIR"
  start_service simulator "$1" --profile "$2" --control-dir "$SIMULATOR_DIR"
  wait_for_simulator
}

# Waits for a simulator started elsewhere (e.g. in a terminal pane) with
# --control-dir $SIMULATOR_DIR.
wait_for_simulator() {
  if ! wait_for_file "$SIMULATOR_DIR/ready" 15; then
    echo "the simulator did not get ready" >&2
    return 1
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_bitlbee_daemon BITLBEE WORK [OPTION...]: bitlbee as its forking
# daemon on a free port of 127.0.0.1, with its configuration, its ConfigDir
# and its PluginDir (libpurple plugins go into WORK/plugins/purple) below
# WORK and HOME=WORK/home; OPTIONs go to bitlbee. A port picked free can be
# taken before bitlbee binds it: then another is tried. Sets BITLBEE_PORT;
# returns 1 when bitlbee never listened.
start_bitlbee_daemon() {
  local bitlbee=$1 work=$2 attempt
  shift 2
  mkdir -p "$work/home" "$work/config" "$work/plugins/purple"
  for attempt in 1 2 3; do
    BITLBEE_PORT=$(free_port)
    cat >"$work/bitlbee.conf" <<CONF
[settings]
RunMode = ForkDaemon
DaemonInterface = 127.0.0.1
DaemonPort = $BITLBEE_PORT
AuthMode = Open
ConfigDir = $work/config
PluginDir = $work/plugins
CONF
    HOME="$work/home" start_service bitlbee "$bitlbee" -F -n "$@" -c "$work/bitlbee.conf"
    for _ in $(seq 100); do
      if python3 -c "import socket; socket.create_connection(('127.0.0.1', $BITLBEE_PORT), 0.2)" 2>/dev/null; then
        return 0
      fi
      kill -0 "${SERVICES_PIDS[-1]}" 2>/dev/null || break
      sleep 0.05
    done
    echo "bitlbee did not listen on port $BITLBEE_PORT (attempt $attempt)" >&2
  done
  return 1
}

# Prints every log of the services, for failure reports.
services_print_logs() {
  local log
  for log in "$SERVICES_DIR"/*.log; do
    [ -e "$log" ] || continue
    echo "----- $(basename "$log")" >&2
    cat "$log" >&2
  done
}

# Ends every service started here, newest first, with its children.
services_stop() {
  local i pid
  for ((i = ${#SERVICES_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${SERVICES_PIDS[i]}
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
  done
  # A service that ignores the request is killed after a grace period.
  local deadline=$((SECONDS + 5))
  for pid in "${SERVICES_PIDS[@]}"; do
    wait_for_exit "$pid" $((deadline - SECONDS))
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  SERVICES_PIDS=()
}

# write_finch_config DIR ACCOUNT PLUGIN: a Finch configuration folder (for
# "finch -c DIR") holding the Skype account ACCOUNT, enabled, and the plugin
# PLUGIN in its plugins folder, which Finch searches first. Auto-start is
# off: the simulator is the Skype client. Offline contacts are shown.
write_finch_config() {
  local dir=$1 account=$2 plugin=$3
  mkdir -p "$dir/plugins"
  ln -sf "$plugin" "$dir/plugins/libskype.so"
  write_accounts_xml "$dir/accounts.xml" "$account" gnt-purple
  cat >"$dir/prefs.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<pref version='1' name='/'>
  <pref name='finch'>
    <pref name='blist'>
      <pref name='showoffline' type='bool' value='1'/>
    </pref>
  </pref>
</pref>
XML
}
