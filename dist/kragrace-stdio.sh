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
if [ $# -ne 2 ]; then
  echo "usage: $0 NODE HOSTDIR" >&2
  exit 2
fi
# Both paths made absolute before the module is started in the host folder.
program=${KRAGRACE:-$(cd "$(dirname "$0")" && pwd)/kragrace}
case $program in
  /*) ;;
  *) program=$PWD/$program ;;
esac
hostdir=$(cd "$2" && pwd)
cd "$hostdir"
KRAGRACE_COM1=stdio${KRAGRACE_OPTIONS:+,$KRAGRACE_OPTIONS}
export KRAGRACE_COM1
exec "$program" "$1" "$hostdir/"
