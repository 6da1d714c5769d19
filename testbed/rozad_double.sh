#!/bin/sh
# Stand-in for the scan launcher. Prints its argument on standard output and
# a line on standard error, copies standard input to $ROZAD_DOUBLE_INPUT and
# then does what $ROZAD_DOUBLE_MODE says:
#   exit     ends with code $ROZAD_DOUBLE_CODE (default 0)
#   kill9    kills itself with SIGKILL
#   trap     waits; SIGINT ends it with code 130
#   pass     waits; SIGINT ends it with code 0, as the launcher ends once it
#            has passed the signal on to the scanner
#   ignore   waits and ignores SIGINT
#   closein  closes standard input at once (without reading it) and waits
# "waiting" on standard output says the wait has begun.
echo "address $1"
echo "started" >&2
if [ "$ROZAD_DOUBLE_MODE" = closein ]; then
  exec 0<&-
else
  cat > "$ROZAD_DOUBLE_INPUT"
fi
case "$ROZAD_DOUBLE_MODE" in
  kill9) kill -9 $$ ;;
  trap) trap 'echo interrupted; exit 130' INT ;;
  pass) trap 'echo passed on; exit 0' INT ;;
  ignore|closein) trap '' INT ;;
  *) exit "${ROZAD_DOUBLE_CODE:-0}" ;;
esac
echo waiting
# A wait on a background job, unlike a foreground command, is cut short by
# a trapped signal.
while :; do
  sleep 1 &
  wait $!
done
