#!/bin/sh
# Launch script for a BBS that runs doors on standard input and output (and for inetd,
# systemd's StandardInput=socket and SSH logins): the caller is this process's stdin and
# stdout.
#
#   kragrace-stdio.sh NODE HOSTDIR
#
# NODE is the node number (the host game's drop file is HOSTDIR/INFO.NODE, naming COM1),
# HOSTDIR the host game's folder. Nothing but the caller's bytes ever reaches standard
# output; a mistake in the call is told on standard error.
#
# Settings from the environment:
#   KRAGRACE          the module (default: kragrace beside this script)
#   KRAGRACE_OPTIONS  options after the endpoint, comma-separated: telnet when the line
#                     carries raw telnet (inetd, systemd), utf8 for terminals that are not
#                     CP437 (default: none; a BBS that runs stdio doors speaks telnet itself)
set -eu
unset CDPATH
# shellcheck source=dist/kragrace-launch.sh
. "$(dirname "$0")/kragrace-launch.sh"
if [ $# -ne 2 ]; then
  echo "usage: $0 NODE HOSTDIR" >&2
  exit 2
fi
kragrace_launch "$1" "$2" stdio "${KRAGRACE_OPTIONS-}"
