# Sourced by the demos (scripts/run, scripts/demo_standalone) and by
# scripts/test: passing a signal on to what the script started.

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

# The steps before a demo or the tests (installing, configuring, building,
# testing) each run in a session of their own, so that what a step started
# (cmake, ninja and the compilers it runs in process groups of their own,
# ctest and the tests) is known by its session when the script gets a
# signal: Ctrl-C at the terminal no longer reaches the step, nor ever did a
# SIGTERM of the script. `run_step COMMAND...` runs one and returns its
# status; what is left of its session when it ends (the jobs of a ninja
# ended by a closed output) is ended too. A shell starts a background
# command with SIGINT ignored: the step takes it again (env
# --default-signal).
step_running=
run_step() {
  local status=0
  step_running=1
  setsid env --default-signal=INT "$@" &
  wait "$!" || status=$?
  end_session "$!" TERM ended
  step_running=
  return "$status"
}

# The script's traps while its steps run: `trap 'on_signal INT' INT` and
# so on. The signal is passed on to every process of the step under way
# (its session: $! from the moment the step is started), as the terminal
# passes a Ctrl-C on to a foreground job, and the script ends by the same
# signal once they have all ended.
on_signal() {
  trap '' INT HUP TERM
  [ -z "$step_running" ] || [ -z "${!-}" ] || end_session "$!" "$1"
  trap - "$1"
  kill -s "$1" $$
}

# Sends the signal to the processes of session sid, once its leader has made
# the session and takes the signal (between the fork and env's exec it still
# ignores SIGINT) unless it has `ended`, and waits until none is left: those
# left after 30 s (a test's clean-up hanging) are killed.
end_session() {
  local sid=$1 signal=$2 end=$((SECONDS + 5)) members
  while [ "${3-}" != ended ] && ((SECONDS < end)) && ! session_takes "$sid" "$(kill -l "$signal")"; do
    sleep 0.02
  done
  members=$(session_members "$sid")
  [ -n "$members" ] || return 0
  # shellcheck disable=SC2086
  kill -s "$signal" $members 2>/dev/null || true
  end=$((SECONDS + 30))
  while members=$(session_members "$sid") && [ -n "$members" ]; do
    # shellcheck disable=SC2086
    ((SECONDS < end)) || kill -s KILL $members 2>/dev/null || true
    sleep 0.1
  done
}

# Whether process pid is gone, or leads its own session and does not ignore
# the signal of that number.
session_takes() {
  local pid=$1 number=$2 stat key value
  read -r stat 2>/dev/null <"/proc/$pid/stat" || return 0
  # After the program's name: state, parent, group, session.
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 0
  [ "$4" = "$pid" ] || return 1
  while read -r key value; do
    [ "$key" = SigIgn: ] && return $(((16#$value >> (number - 1)) & 1))
  done 2>/dev/null <"/proc/$pid/status"
  return 0
}

# The processes of session sid, zombies aside.
session_members() {
  local sid=$1 file stat
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [ "$4" != "$sid" ] || [ "$1" = Z ] || echo "${file//[!0-9]/}"
  done
}
