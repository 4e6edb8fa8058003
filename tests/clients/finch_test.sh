#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Logs a Skype account in through a real Finch, run under tmux with a
# configuration folder of its own, and checks on its screen that the buddy
# list shows the simulator's contacts; with "conversations", also that a
# contact's message shows in a conversation window and that a reply typed
# there reaches the client, and that a group chat joined through Finch's
# "Join Chat..." dialog opens with its members and topic.
#
# Usage: finch_test.sh PLUGIN_DIR SIMULATOR SOURCE_DIR [conversations]
set -u

plugin_dir=$(realpath "$1")
simulator=$(realpath "$2")
source_dir=$(realpath "$3")
scenario=${4:-login}
profile=$source_dir/sim/profiles/basic.ini
contacts=(alice bob carol)

for program in finch tmux; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

source "$source_dir/demo/services.sh" || exit 1
test_services_begin finch-test
# A tmux server of our own, its socket inside the work folder.
finch_tmux() { env -u TMUX tmux -S "$work/tmux.sock" -f /dev/null "$@"; }
before_cleanup() {
  if [ "$passed" != 1 ]; then
    echo "----- Finch's screen" >&2
    finch_tmux capture-pane -p -t finch >&2 2>/dev/null
  fi
  local finch_pid
  finch_pid=$(finch_tmux display-message -p -t finch '#{pane_pid}' 2>/dev/null)
  finch_tmux kill-server 2>/dev/null
  # Finch still writes its configuration while it quits.
  [ -n "$finch_pid" ] && wait_for_exit "$finch_pid" 5
}

start_display || exit 1
# A chat the user is not in, to join.
{ cat "$profile"; printf '\n[chat:#alice/$bob;c1]\nMEMBERS=alice bob\nTOPIC=Garden party\n'; } >"$work/profile.ini"
start_simulator "$simulator" "$work/profile.ini" || exit 1
write_finch_config "$work/finch" testuser "$plugin_dir/libskype.so"

# Finch shows a contact by its alias, which the plugin takes from the
# contact's display name, else its full name; the handle when it has neither.
mapfile -t expected < <(python3 - "$profile" "${contacts[@]}" <<'PY'
import configparser, sys
profile = configparser.ConfigParser(interpolation=None, strict=False)
profile.optionxform = str
profile.read(sys.argv[1])
for name in sys.argv[2:]:
    user = profile["user:" + name] if profile.has_section("user:" + name) else {}
    print(user.get("DISPLAYNAME") or user.get("FULLNAME") or name)
PY
)

finch_tmux new-session -d -s finch -x 160 -y 50 \
  "env DISPLAY=$DISPLAY HOME=$(printf %q "$work") finch -c $(printf %q "$work/finch") 2>$(printf %q "$work/finch-stderr.log")" ||
  exit 1

# sim_request LINE: one request to the simulator's control socket; prints
# its data lines, fails on an error answer.
sim_request() {
  python3 - "$SIMULATOR_DIR/control.sock" "$1" <<'PY'
import socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.sendall((sys.argv[2] + "\n").encode())
stream = sock.makefile("r", encoding="utf-8", errors="replace")
for line in stream:
    line = line.rstrip("\n")
    if line == "OK":
        sys.exit(0)
    if line.startswith("ERR "):
        sys.exit(line)
    print(line[2:])
sys.exit("the simulator closed its control socket")
PY
}

# screen_shows TEXT... : waits until Finch's screen shows every text.
screen_shows() {
  local deadline=$((SECONDS + 25)) missing text
  while [ "$SECONDS" -lt "$deadline" ]; do
    screen=$(finch_tmux capture-pane -p -t finch 2>/dev/null) || return 1
    missing=0
    for text in "$@"; do
      grep -qF -- "$text" <<<"$screen" || missing=1
    done
    [ "$missing" = 0 ] && return 0
    sleep 0.2
  done
  return 1
}

# focused_window_is TITLE [SECONDS]: waits (25 s unless told) until the
# focused window's title begins with TITLE. Finch draws that title white on
# blue, the other titles on black.
focused_window_is() {
  local deadline=$((SECONDS + ${2:-25}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    finch_tmux capture-pane -e -p -t finch 2>/dev/null | grep -qF -- $'\e[37m\e[44m'"$1" && return 0
    sleep 0.2
  done
  return 1
}

screen=""
if ! screen_shows "${expected[@]}"; then
  echo "FAILED: Finch's buddy list did not show ${expected[*]}" >&2
  exit 1
fi
echo "Finch lists ${expected[*]}"
if [ "$scenario" = conversations ]; then
  sim_request "CONSOLE say alice Hello from <alice> & co" || exit 1
  if ! screen_shows "Hello from <alice> & co"; then
    echo "FAILED: the message from alice did not show" >&2
    exit 1
  fi
  # Finch opens the conversation without taking the focus from the buddy
  # list: Alt+n moves it to the next window, the conversation.
  finch_tmux send-keys -t finch M-n
  if ! focused_window_is "${expected[0]} (testuser"; then
    echo "FAILED: the conversation with alice did not get the focus" >&2
    exit 1
  fi
  finch_tmux send-keys -t finch "Hi from Finch" Enter
  deadline=$((SECONDS + 15))
  until sim_request LOG | grep -q "^CHATMESSAGE .* Hi from Finch$"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "FAILED: the reply typed in Finch did not reach the client" >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "Finch holds a conversation both ways"
  # Back to the buddy list; its menu (Ctrl-o) has "Join Chat..." (j), whose
  # one field takes the chat's Skype name.
  finch_tmux send-keys -t finch M-n
  if ! focused_window_is "Buddy List"; then
    echo "FAILED: the buddy list did not get the focus back" >&2
    exit 1
  fi
  finch_tmux send-keys -t finch C-o
  screen_shows "Join Chat..." || { echo "FAILED: no buddy list menu" >&2; exit 1; }
  finch_tmux send-keys -t finch j
  screen_shows "Join a Chat" || { echo "FAILED: no Join Chat dialog" >&2; exit 1; }
  finch_tmux send-keys -t finch -l '#alice/$bob;c1'
  finch_tmux send-keys -t finch Tab Enter
  # Once Skype has let the user in, the chat's window is titled by the chat's
  # friendly name, not its Skype name; Finch marks it in the bar at the
  # bottom, and Alt+n brings it up.
  if ! screen_shows "Garden party (testuser -- Skype)"; then
    echo "FAILED: the joined chat's window is not titled by its friendly name" >&2
    exit 1
  fi
  for _ in 1 2 3; do
    finch_tmux send-keys -t finch M-n
    focused_window_is "Garden party (testuser" 2 && break
  done
  # The members by their aliases (alice has her full name, bob his display name).
  if ! screen_shows "current topic is: Garden party" "Alice Liddell" "Bobby"; then
    echo "FAILED: the joined chat did not show its members and topic" >&2
    exit 1
  fi
  sim_request LOG | grep -qxF 'ALTER CHAT #alice/$bob;c1 JOIN' ||
    { echo "FAILED: the client was not asked to join" >&2; exit 1; }
  echo "Finch joins a group chat from its Join Chat dialog"
fi
passed=1
