#!/usr/bin/env bash
# One local visit at this terminal with an already built tree (./play builds it first):
#
#   scripts/play_visit.sh BUILD_DIR [--fresh] [krag_host make options]
#
# The sample host directory BUILD_DIR/sample-host is made once and kept between visits.
# Options without --fresh write a new drop file for this visit and keep the players as they
# are; --fresh makes the whole host directory anew (a new PLAYER.DAT).
set -euo pipefail
build=$1
shift
fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
node=1
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "--node" ]; then node=${args[$((i + 1))]}; fi
done

tool=$build/tools/krag_host
host=$build/sample-host
if [ "$fresh" -eq 1 ] || [ ! -e "$host/PLAYER.DAT" ]; then
  rm -rf "$host"
  "$tool" make "$host" --node "$node" "$@"
elif [ $# -gt 0 ] || [ ! -e "$host/INFO.$node" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  "$tool" make "$scratch" --node "$node" "$@"
  cp "$scratch/INFO.$node" "$host/INFO.$node"
fi
player=$(head -n 1 "$host/INFO.$node" | tr -d '\r')

echo "Starting the visit on node $node (F10 ends it at once, T at the main menu goes back to town)."
sleep 1
saved_tty=$(stty -g)
status=0
"$tool" run "$host" --node "$node" || status=$?
# However the module ended (even killed), the terminal comes back as it was: the normal
# screen, a visible cursor, plain colours and the saved line settings.
printf '\033[?1049l\033[?25h\033[0m'
stty "$saved_tty"
echo
echo "The module ended with exit code $status."
"$tool" show "$host" --player "$player" --node "$node"
