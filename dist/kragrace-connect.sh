#!/bin/sh
# Launch script for a BBS that opens a port for the door and waits for the door to connect
# back to it: the module connects to HOST:PORT and serves the caller on that connection.
#
#   kragrace-connect.sh NODE HOSTDIR [[HOST:]PORT]
#
# NODE is the node number (the host game's drop file is HOSTDIR/INFO.NODE, naming COM1),
# HOSTDIR the host game's folder, PORT the BBS's port for this caller (on 127.0.0.1 unless
# a HOST is given).
#
# Settings from the environment:
#   KRAGRACE          the module (default: kragrace beside this script)
#   KRAGRACE_CONNECT  [HOST:]PORT when none is given
#   KRAGRACE_OPTIONS  options after tcp:HOST:PORT (default: telnet; add utf8 for terminals
#                     that are not CP437)
set -eu
unset CDPATH
# shellcheck source=dist/kragrace-launch.sh
. "$(dirname "$0")/kragrace-launch.sh"
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ -z "${3:-${KRAGRACE_CONNECT:-}}" ]; then
  echo "usage: $0 NODE HOSTDIR [HOST:]PORT (or KRAGRACE_CONNECT=[HOST:]PORT)" >&2
  exit 2
fi
target=${3:-$KRAGRACE_CONNECT}
case $target in
  *:*) ;;
  *) target=127.0.0.1:$target ;;
esac
kragrace_launch "$1" "$2" "tcp:$target" "${KRAGRACE_OPTIONS-telnet}"
