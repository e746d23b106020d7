#!/bin/sh
# Launch script for a BBS that hands the door its caller's connected socket (and for
# systemd's Accept=yes socket units, which pass the connection as descriptor 3).
#
#   kragrace-socket.sh NODE HOSTDIR [FD]
#
# NODE is the node number (the host game's drop file is HOSTDIR/INFO.NODE, naming COM1),
# HOSTDIR the host game's folder, FD the socket's descriptor number. The module never closes
# the BBS's socket: the BBS gets its caller back when the module ends.
#
# Settings from the environment:
#   KRAGRACE          the module (default: kragrace beside this script)
#   KRAGRACE_FD       the descriptor when no FD is given (default 3)
#   KRAGRACE_OPTIONS  options after fd:FD (default: telnet, as a telnet BBS's socket
#                     carries telnet; add utf8 for terminals that are not CP437)
set -eu
unset CDPATH
# shellcheck source=dist/kragrace-launch.sh
. "$(dirname "$0")/kragrace-launch.sh"
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 NODE HOSTDIR [FD]" >&2
  exit 2
fi
fd=${3:-${KRAGRACE_FD:-3}}
case $fd in
  '' | *[!0-9]*)
    echo "$0: FD must be a descriptor number, not $fd" >&2
    exit 2
    ;;
esac
kragrace_launch "$1" "$2" "fd:$fd" "${KRAGRACE_OPTIONS-telnet}"
