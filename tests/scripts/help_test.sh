#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every script in scripts/ and the simulator explain themselves: --help
# prints the usage and exits 0 at once (building and starting nothing); an
# unknown argument is refused with exit status 2 and the usage on stderr.
# Usage: help_test.sh SOURCE_DIR SIMULATOR
set -u
root=$1
simulator=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/skype-help.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# check NAME COMMAND...: COMMAND is run with --help and with an unknown option.
check() {
  local name=$1
  shift
  "$@" --help >"$tmp/out" 2>"$tmp/err"
  local status=$?
  [ "$status" = 0 ] || fail "$name --help exits with $status: $(cat "$tmp/err")"
  grep -qi 'usage' "$tmp/out" || fail "$name --help prints no usage: $(head -c 300 "$tmp/out")"
  "$@" --no-such-option >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ "$status" = 2 ] || fail "$name --no-such-option exits with $status, not 2"
  grep -q -- '--no-such-option' "$tmp/err" || fail "$name does not name the refused argument"
  grep -qi 'usage' "$tmp/err" || fail "$name refuses without the usage"
  [ -s "$tmp/out" ] && fail "$name writes to standard output when it refuses: $(head -c 300 "$tmp/out")"
  return 0
}

scripts=0
for script in "$root"/scripts/*; do
  [ -f "$script" ] || continue
  scripts=$((scripts + 1))
  check "scripts/$(basename "$script")" bash "$script"
done
[ "$scripts" -gt 0 ] || fail "no scripts in $root/scripts"
check skype_sim "$simulator"

[ "$failures" = 0 ] && echo "help: every script explains itself and refuses what it does not know"
exit $((failures > 0))
