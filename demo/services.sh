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
start_display() {
  local fd_file="$SERVICES_DIR/display-number"
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 \
    3>"$fd_file" </dev/null >"$SERVICES_DIR/xvfb.log" 2>&1 &
  SERVICES_PIDS+=("$!")
  local deadline=$((SECONDS + 15))
  while ! grep -q '^[0-9]' "$fd_file" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$!" 2>/dev/null; then
      echo "Xvfb did not start" >&2
      return 1
    fi
    sleep 0.05
  done
  export DISPLAY=":$(head -n1 "$fd_file")"
}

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
  cat >"$dir/accounts.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<account version='1.0'>
  <account>
    <protocol>prpl-morvenhale-skype</protocol>
    <name>$account</name>
    <settings>
      <setting name='skype_autostart' type='bool'>0</setting>
      <setting name='check_for_updates' type='bool'>0</setting>
    </settings>
    <settings ui='gnt-purple'>
      <setting name='auto-login' type='bool'>1</setting>
    </settings>
  </account>
</account>
XML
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
