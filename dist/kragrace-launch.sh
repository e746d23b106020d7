# shellcheck shell=sh
# Sourced by the launch scripts beside it (not run on its own).
#
# kragrace_launch NODE HOSTDIR ENDPOINT [OPTIONS]: starts the module (KRAGRACE, or kragrace
# beside the launch script) in HOSTDIR for NODE, with COM1 wired to ENDPOINT and the
# comma-separated OPTIONS after it. The process becomes the module.
kragrace_launch() {
  # Both paths made absolute before the module is started in the host folder.
  program=${KRAGRACE:-$(cd "$(dirname "$0")" && pwd)/kragrace}
  case $program in
    /*) ;;
    *) program=$PWD/$program ;;
  esac
  hostdir=$(cd "$2" && pwd)
  cd "$hostdir" || exit
  KRAGRACE_COM1=$3${4:+,$4}
  KRAGRACE_COM1=${KRAGRACE_COM1%,}
  export KRAGRACE_COM1
  exec "$program" "$1" "$hostdir/"
}
