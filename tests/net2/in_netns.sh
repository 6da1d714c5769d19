#!/bin/sh
# Runs a test program inside a network namespace of its own, with loopback up
# and routes that keep every multicast group on loopback. Exits 77 (skipped)
# when the namespace cannot be made.
prog="$1"
if ! unshare -n true 2>/dev/null; then
  echo "skipped: cannot make a network namespace"
  exit 77
fi
exec unshare -n sh -c '
  ip link set lo up && ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo && ip -6 route add ff00::/8 dev lo table local || {
    echo "skipped: cannot set up loopback multicast in the namespace"; exit 77; }
  VX_IN_NETNS=1 exec "$0"' "$prog"
