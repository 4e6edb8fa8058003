#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Logs a Skype account in through a real bitlbee (libpurple flavour) and
# checks over IRC that the simulator's contacts appear in its buddy list, that
# a mood shows in WHOIS and that a contact deleted in Skype leaves; with
# "conversations", it holds a private conversation and a group chat,
# joins a chat with "chat add" and /join, another from "chat list", and
# exchanges typing notices instead; with "tools", it answers and rejects
# calls, is told of files and shows a buddy's information; with "ring", a call
# rings while the IRC side is silent, under the forking daemon; with
# "strangers", files come that bitlbee cannot host; with "refusals", Skype
# refuses messages and chat commands or lets them time out; with "return", Skype quits
# and comes back, and bitlbee reconnects the account; with "lifecycle", a
# refused message and one Skype confirms late are told on IRC.
#
# Usage: bitlbee_test.sh PLUGIN_DIR SIMULATOR SOURCE_DIR [conversations|tools|ring|strangers|refusals|relogins|return|lifecycle]
# PLUGIN_DIR holds the built libskype.so, SIMULATOR is the skype_sim program.
set -u

plugin_dir=$(realpath "$1")
simulator=$(realpath "$2")
source_dir=$(realpath "$3")
scenario=${4:-login}
here=$(dirname "$(realpath "$0")")

if ! command -v bitlbee >/dev/null && [ ! -x /usr/sbin/bitlbee ]; then
  echo "bitlbee is not installed (package bitlbee-libpurple)" >&2
  exit 1
fi
bitlbee=$(command -v bitlbee || echo /usr/sbin/bitlbee)

source "$source_dir/demo/services.sh" || exit 1
test_services_begin bitlbee-test

start_display || exit 1
profile=$source_dir/sim/profiles/basic.ini
session_args=()
if [ "$scenario" = conversations ]; then
  profile=$work/profile.ini
  { cat "$source_dir/sim/profiles/basic.ini"
    printf '\n[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Plans\n'
    printf '\n[chat:#alice/$bob;c1]\nMEMBERS=alice bob\nTOPIC=Garden party\n'
    printf '\n[chat:#bob/$testuser;m1]\nMEMBERS=bob alice testuser\nTOPIC=Away plans\n'
    printf '\n[message:1]\nCHATNAME=#bob/$testuser;m1\nFROM_HANDLE=bob\nBODY=While you were away\nSTATUS=RECEIVED\n'
    # A chat the user left: among the recent chats that "chat list" shows.
    printf '\n[chat:#carol/$testuser;r1]\nMEMBERS=carol bob\nTOPIC=Reunion\n'
    printf '\n[message:3]\nCHATNAME=#carol/$testuser;r1\nFROM_HANDLE=testuser\nTYPE=LEFT\n'
    # The user's answer from another device, which the client does not list as missed.
    printf '\n[message:2]\nCHATNAME=#bob/$testuser;m1\nFROM_HANDLE=testuser\nBODY=Back at six\nSTATUS=SENT\n'; } >"$profile"
  session_args=(--scenario conversations)
elif [ "$scenario" = tools ]; then
  profile=$work/profile.ini
  { cat "$source_dir/sim/profiles/basic.ini"
    printf '\n[user:dora]\nFULLNAME=Dora Explorer\nONLINESTATUS=ONLINE\nISAUTHORIZED=TRUE\n'
    printf 'BIRTHDAY=19850412\nCOUNTRY=ie\nTIMEZONE=122400\nABOUT=Maps & <b>bold</b> plans\n'; } >"$profile"
  session_args=(--scenario tools)
elif [ "$scenario" = refusals ]; then
  profile=$work/profile.ini
  { cat "$source_dir/sim/profiles/basic.ini"
    printf '\n[chat:#testuser/$g1]\nMEMBERS=testuser alice bob\nTOPIC=Plans\n'; } >"$profile"
  # Skype's time-out (10 s) is one of the refusals.
  session_args=(--scenario refusals --timeout 40)
elif [ "$scenario" = ring ] || [ "$scenario" = strangers ]; then
  session_args=(--scenario "$scenario")
elif [ "$scenario" = relogins ]; then
  # bitlbee keeps libpurple's files in its ConfigDir's purple/<IRC nick>/.
  session_args=(--scenario relogins --blist "$work/config/purple/tester/blist.xml" --timeout 45)
elif [ "$scenario" = lifecycle ]; then
  # A message left unanswered waits out the plugin's 10 s time-out.
  session_args=(--scenario lifecycle --timeout 45)
elif [ "$scenario" = return ]; then
  # bitlbee waits 5 s before its first reconnect, then three times as long.
  session_args=(--scenario return --simulator "$simulator" --profile "$profile" --timeout 60)
fi
start_simulator "$simulator" "$profile" || exit 1

# bitlbee looks for libpurple plugins in <PluginDir>/purple, not in ~/.purple.
mkdir -p "$work/home" "$work/config" "$work/plugins/purple"
ln -s "$plugin_dir/libskype.so" "$work/plugins/purple/libskype.so"

if [ "$scenario" = tools ]; then
  # One bitlbee process in inetd mode, the other way bitlbee is run; the
  # other scenarios use its forking daemon.
  cat >"$work/bitlbee.conf" <<CONF
[settings]
RunMode = Inetd
AuthMode = Open
ConfigDir = $work/config
PluginDir = $work/plugins
CONF
  connection=(--inetd "$work/bitlbee.conf" --bitlbee "$bitlbee" --home "$work/home"
              --log "$work/bitlbee.log")
else
  start_bitlbee_daemon "$bitlbee" "$work" -v || exit 1
  connection=(--port "$BITLBEE_PORT")
fi

python3 -B "$here/bitlbee_session.py" "${connection[@]}" --account testuser \
  --expect alice bob carol --timeout 20 --control "$SIMULATOR_DIR/control.sock" \
  "${session_args[@]}" || exit 1
passed=1
