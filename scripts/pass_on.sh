# Sourced by the demos (scripts/run, scripts/demo_standalone): passing a
# signal on to a program started in the background.

# Passes a signal on to a program this script started in the background,
# once the command `ready` says the program takes it: such a program starts
# with SIGINT ignored until it catches or blocks the signal a moment later,
# and a signal sent before that is lost. At most 10 s later it is sent
# anyway.
pending=()
pass_on() {
  local pid=$1 ready=$2 signal=$3 end=$((SECONDS + 10))
  # Started, but its pid not yet known: sent once it is.
  if [ -z "$pid" ]; then
    pending=("$ready" "$signal")
    return 0
  fi
  while [ -d "/proc/$pid" ] && ((SECONDS < end)) && ! eval "$ready"; do
    sleep 0.02
  done
  kill -"$signal" "$pid" 2>/dev/null || true
}

# Whether the process runs the program (not the shell's child before its
# exec) and a thread of it blocks or catches the signal of that number (a
# thread waiting in sigtimedwait shows it unblocked).
takes_signal() {
  local pid=$1 program=$2 number=$3 file key value
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$program")" ] || return 1
  for file in "/proc/$pid"/task/*/status; do
    while read -r key value; do
      case $key in
        SigCgt: | SigBlk:) (((16#$value >> (number - 1)) & 1)) && return 0 ;;
      esac
    done 2>/dev/null <"$file"
  done
  return 1
}
