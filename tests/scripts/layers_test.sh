#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The layer check reads the objects' symbols: objects planted with uses
# across the layers (listings read by a stand-in for nm) make it fail and
# name each file and symbol; allowed uses, symbols from outside the plugin,
# inline definitions and objects of sources that do not exist pass. Without
# objects it checks the includes only and says so.
# Usage: layers_test.sh SOURCE_DIR
set -u
root=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/skype-layers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The planted "objects" hold their own listing, as nm -P prints it.
cat >"$tmp/nm" <<'NM'
#!/bin/bash
for object in "$@"; do
  case $object in -*) continue ;; esac
  sed "s|^|$object: |" "$object"
done
NM
chmod +x "$tmp/nm"
plant() {  # plant SOURCE LINE...: an object of SOURCE with these symbols
  local object=$tmp/build/CMakeFiles/skype_core.dir/$1.o
  shift
  mkdir -p "$(dirname "$object")"
  printf '%s\n' "$@" >"$object"
}
plant plugin/libskype.cpp '_Z19skype_planted_abovev T 0 10' 'purple_debug U'
plant channel/debug.cpp '_Z19skype_planted_abovev U' 'planted_below T 0 10'
plant conversations/chats.cpp 'planted_beside D 0 4'
plant contacts/buddies.cpp 'planted_beside U' 'planted_inline U'
plant plugin/dispatcher.cpp 'planted_inline W 0 8' 'planted_below U'
plant channel/session.cpp 'planted_one T 0 1' 'planted_other U'
plant channel/identity.cpp 'planted_other T 0 1' 'planted_one U'
plant channel/no_such_file.cpp 'planted_beside U'

SKYPE_LAYERS_NM=$tmp/nm SKYPE_LAYERS_BUILD=$tmp/build \
  bash "$root/scripts/check-layers" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" = 1 ] || fail "planted crossings: exit status $status, not 1"
for expected in \
  'channel/debug.cpp: skype_planted_above(), defined in plugin/libskype.cpp' \
  'contacts/buddies.cpp: planted_beside, defined in conversations/chats.cpp' \
  "these files use each other's symbols in a circle: channel/identity channel/session"; do
  grep -qF -- "$expected" "$tmp/err" || fail "not reported: $expected"
done
for unexpected in planted_below purple_debug planted_inline no_such_file; do
  grep -q -- "$unexpected" "$tmp/err" && fail "reported although allowed: $(grep -- "$unexpected" "$tmp/err")"
done

mkdir -p "$tmp/empty"
bash "$root/scripts/check-layers" "$tmp/empty" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" = 0 ] || fail "no objects: exit status $status: $(cat "$tmp/err")"
grep -q 'checked the includes only' "$tmp/out" || fail "no objects, and it does not say so: $(cat "$tmp/out")"

[ "$failures" = 0 ] && echo "layers: planted uses across the layers and a circle of symbols are found"
exit $((failures > 0))
