#!/usr/bin/env bash
# Another program holds UDP port 68. One that lets others bind it too
# (SO_REUSEADDR, as DHCP clients do) shares it: the DHCP sockets are usable
# beside it. One that does not keeps the sockets from being usable: the
# failed bind is logged, with the program that holds the port. Once the
# port is free they are usable.
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
sandbox_init

# hold FAMILY REUSE: a program (python3) that holds port 68 until killed.
hold() {
  rm -f "$SANDBOX_DIR/holding"
  ip netns exec "$CLIENT_NS" /usr/bin/python3 -c '
import socket, sys, time
family = socket.AF_INET6 if sys.argv[2] == "6" else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, int(sys.argv[3]))
s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 68))
open(sys.argv[1], "w").close()
time.sleep(60)' "$SANDBOX_DIR/holding" "$1" "$2" &
  holder=$!
  sandbox_bg_pid $holder
  wait_for 10 test -e "$SANDBOX_DIR/holding" || fail "could not hold port 68"
}
probe() { (cd "$SANDBOX_DIR" && in_client "$PROBE" socks); }

# family reuse  what
cases="4 1 IPv4_sharing
6 1 IPv6_sharing
4 0 IPv4_not_sharing
6 0 IPv6_not_sharing"
while read -r family reuse what; do
  : >"$SANDBOX_DIR/dorvan.log"
  hold "$family" "$reuse"
  out=$(probe)
  rc=$?
  if [ "$reuse" = 1 ]; then
    [ $rc = 0 ] && [ "$out" = "socks ok=1" ] || fail "$what: sockets not usable beside the holder: $out"
    expect=""
  else
    [ $rc = 3 ] && [ "$out" = "socks ok=0" ] || fail "$what: sockets usable with port 68 taken: $out"
    expect="bind() failed : Address already in use
UDP port 68 is held by python3 (pid $holder), which does not let others bind it"
  fi
  log=$(log_text)
  [ "$log" = "$expect" ] || fail "$what: log: [$log]"
  kill $holder; wait $holder 2>/dev/null
  out=$(probe) || fail "$what: sockets not usable once the port is free: $out"
  [ "$out" = "socks ok=1" ] || fail "$what: $out"
done <<<"$cases"
echo PASS
