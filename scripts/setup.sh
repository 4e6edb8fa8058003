#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need, when any is missing. Quick and silent when all are there.
#
# Usage: bash scripts/setup.sh [--help]   (as root; otherwise it prints the command)
# Environment:
#   SKYPE_SETUP_FUZZ=1  also clang and its sanitizer and libFuzzer runtimes (scripts/fuzz)
set -euo pipefail
usage() { sed -n '3,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
refuse() { echo "$(basename "${BASH_SOURCE[0]}"): $*" >&2; usage >&2; exit 2; }
case ${1:-} in
  "") ;;
  -h | --help) usage; exit 0 ;;
  *) refuse "takes no arguments (got $1)" ;;
esac

packages=(cmake g++ pkg-config libpurple-dev libglib2.0-dev libx11-dev libx11-xcb-dev libxcb-res0-dev libgtest-dev
          libbenchmark-dev xvfb x11-utils finch bitlbee-libpurple tmux python3
          pidgin pidgin-dev dbus-daemon python3-dbus python3-gi telepathy-haze xdotool imagemagick gettext
          dpkg-dev debhelper lintian autopkgtest)
if [ "${SKYPE_SETUP_FUZZ:-0}" = 1 ]; then packages+=(clang libclang-rt-14-dev llvm); fi

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  grep -qx "$package installed" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
