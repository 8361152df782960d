#!/usr/bin/env bash
# Another program holds UDP port 68: the DHCP sockets log the failed bind
# and are not usable. Once the port is free they are.
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
sandbox_init
ip netns exec "$CLIENT_NS" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 68))
open(sys.argv[1], "w").close()
time.sleep(60)' "$SANDBOX_DIR/holding" &
holder=$!
sandbox_bg_pid $holder
wait_for 10 test -e "$SANDBOX_DIR/holding" || fail "could not hold port 68"

out=$(cd "$SANDBOX_DIR" && in_client "$PROBE" socks)
[ $? = 3 ] && [ "$out" = "socks ok=0" ] || fail "sockets usable with port 68 taken: $out"
log=$(log_text)
[ "$log" = "bind() failed : Address already in use" ] || fail "log: $log"

kill $holder; wait $holder 2>/dev/null
out=$(cd "$SANDBOX_DIR" && in_client "$PROBE" socks) || fail "sockets not usable once the port is free: $out"
[ "$out" = "socks ok=1" ] || fail "$out"
echo PASS
