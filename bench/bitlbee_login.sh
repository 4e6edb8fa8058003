#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times a login through bitlbee: a private bitlbee (ForkDaemon mode) with
# the plugin and the simulator generating FRIENDS friends in FRIENDS/100
# groups; an IRC client says "account 0 on", then "account 0 off" and
# "account 0 on" again (bitlbee's new account object). For each login it
# prints the seconds until the simulator got the refresh's first status
# query (every friend is placed then: listed_s), until it got "SEARCH
# BOOKMARKEDCHATS" (the synchronisation ended: synced_s) and until bitlbee
# answered an IRC PING after that (irc_free_s), and for the logout the
# seconds until bitlbee answered a PING again (logout_s).
#
# Usage: bash bench/bitlbee_login.sh PLUGIN_DIR SIMULATOR FRIENDS
#   e.g. bash bench/bitlbee_login.sh build-bench/plugins build-bench/sim/skype_sim 20000
# Needs bitlbee (package bitlbee-libpurple). Compare two builds by running
# each in turns, noting the load (uptime).
set -u
usage() { sed -n '3,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -ne 3 ] || [[ $1 == -* ]]; then
  echo "$(basename "${BASH_SOURCE[0]}"): PLUGIN_DIR SIMULATOR FRIENDS expected (got: $*)" >&2
  usage >&2
  exit 2
fi
plugin_dir=$(realpath "$1"); simulator=$(realpath "$2"); friends=$3
source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")
source "$source_dir/demo/services.sh" || exit 1
test_services_begin bitlbee-measure
passed=1
start_display || exit 1
printf '[profile]\nhandle=testuser\nFULLNAME=Bench User\n[generate]\nfriends=%d\ngroups=%d\n' "$friends" $((friends/100)) > "$work/p.ini"
start_simulator "$simulator" "$work/p.ini" || exit 1
mkdir -p "$work/plugins/purple"
ln -s "$plugin_dir/libskype.so" "$work/plugins/purple/libskype.so"
start_bitlbee_daemon "$(command -v bitlbee || echo /usr/sbin/bitlbee)" "$work" || exit 1
python3 - "$BITLBEE_PORT" "$work/simulator.log" <<'PY'
import socket, sys, time, re, datetime
port, simlog = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port)); f = s.makefile("rb")
def send(l): s.sendall((l + "\r\n").encode())
def say(t): send("PRIVMSG &bitlbee :" + t)
def wait(p, limit=600):
    end = time.time() + limit
    while time.time() < end:
        line = f.readline().decode("utf-8", "replace")
        if line.startswith("PING"): send("PONG" + line[4:].strip())
        if re.search(p, line): return time.time()
    raise SystemExit("timeout waiting for " + p)
def sim_times(after):
    """(first refresh query, synced) wall times from the simulator log after `after`."""
    first = synced = None
    day = datetime.date.today()
    for line in open(simlog, errors="replace"):
        m = re.match(r"skype_sim: (\d\d):(\d\d):(\d\d\.\d+) <- (.*)", line)
        if not m: continue
        t = datetime.datetime.combine(day, datetime.time(int(m[1]), int(m[2]))).timestamp() + float(m[3])
        if t < after: continue
        if first is None and m[4].endswith(" ONLINESTATUS"): first = t
        if "SEARCH BOOKMARKEDCHATS" in m[4]: synced = t
    return first, synced
send("NICK tester"); send("USER tester 0 * :tester"); wait(" 001 "); send("JOIN &bitlbee")
say("account add morvenhale-skype testuser x"); wait("successfully added")
say("account 0 set check_for_updates false"); wait("check_for_updates")
for login in ("first", "relogin"):
    if login == "relogin":
        t = time.time(); say("account 0 off"); wait("Signing off")
        send("PING :after"); done = wait("PONG")
        print("logout_s=%.2f" % (done - t))
    t0 = time.time(); say("account 0 on"); wait("Logged in")
    while True:
        first, synced = sim_times(t0)
        if synced: break
        send("PING :x"); wait("PONG"); time.sleep(0.2)
    # bitlbee answers once its main loop is free again.
    send("PING :y"); free = wait("PONG")
    print("%s listed_s=%.2f synced_s=%.2f irc_free_s=%.2f" % (login, first - t0, synced - t0, free - t0))
    sys.stdout.flush()
    time.sleep(7)
PY
