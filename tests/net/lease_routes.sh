#!/usr/bin/env bash
# A lease's default routes go through its own link alone, on a host with
# other links: eth9 (not a lanN) with the host's own default route, and
# lan1 with an address set by hand. A scripted server on lan0 lists routers
# that lan0 cannot reach directly (loopback, an address on eth9's and one on
# lan1's subnet, one off every subnet, 0.0.0.0, multicast, broadcast): each
# is refused and logged, the lease is kept, and the host's traffic still
# leaves through eth9. A sound lease whose router is not the server gets its
# route through lan0. After a release only the host's own routes are left.
source "$(dirname "$0")/../lib/sandbox.sh"
MAC=02:00:5e:00:00:0b

sandbox_need_scapy
sandbox_init
sandbox_link 0
sandbox_link 1
in_client ip link set lan0 address $MAC
in_client ip addr add 10.77.1.2/24 dev lan1
sandbox_host_link
routes() { in_client ip -4 route show; }
host_routes=$(routes)

# Starts the scripted server with SETTINGS and asks for a lease.
start_case() {
  echo "--- $1"
  rm -f "$SANDBOX_DIR/ready"
  ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" serve "${@:2}" \
    >"$SANDBOX_DIR/server.$1.out" 2>&1 &
  server=$!
  sandbox_bg_pid $server
  wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.$1.out")"
  log_mark
  out=$(dorvan /req lan0 /wait 20 2>&1)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "$1: request: $out"; }
  [ "$(lan_addr 0)" = 10.77.0.60/24 ] || fail "$1: lan0 holds '$(lan_addr 0)'"
}
# Releases lan0: only the host's own routes are left.
end_case() {
  dorvan /rel lan0 >/dev/null
  [ -z "$(lan_addr 0)" ] || fail "$1: lan0 kept its address after the release"
  [ "$(routes)" = "$host_routes" ] || fail "$1: after the release the routes are
$(routes)
instead of
$host_routes"
  kill "$server"; wait "$server" 2>/dev/null
}

# Routers that lan0 cannot reach directly, and no other.
bad=(127.0.0.1 192.168.50.66 10.77.1.1 10.99.0.1 0.0.0.0 224.0.0.1 255.255.255.255 10.77.0.255)
start_case unreachable "routers=$(IFS=,; echo "${bad[*]}")"
for router in "${bad[@]}"; do
  log_since_mark | grep -qx "lan0 : ioctl(SIOCADDRT) for router $router failed : Network is unreachable" \
    || fail "no failure line for router $router in:
$(log_since_mark)"
done
log_since_mark | grep -qx 'lan0 : BOUND state' || fail "the lease was not kept"
in_client ip -4 route show dev lo | grep . && fail "a route through lo"
[ "$(in_client ip -4 route show default)" = "default via 192.168.50.1 dev eth9 " ] \
  || fail "default routes: $(in_client ip -4 route show default)"
[ "$(routes | sort)" = "$(printf '%s\n' "$host_routes" "10.77.0.0/24 dev lan0 proto kernel scope link src 10.77.0.60 " | sort)" ] \
  || fail "routes besides lan0's subnet: $(routes)"
in_client ip -4 route get 198.51.100.7 | grep -q '^198\.51\.100\.7 via 192\.168\.50\.1 dev eth9 ' \
  || fail "the world is reached through $(in_client ip -4 route get 198.51.100.7)"
end_case unreachable

# A sound lease whose router is not the server.
start_case sound routers=10.77.0.254
log_since_mark | grep -q 'failed' && fail "sound: $(log_since_mark)"
[ "$(in_client ip -4 route show default dev lan0)" = "default via 10.77.0.254 " ] \
  || fail "sound: default routes through lan0: '$(in_client ip -4 route show default dev lan0)'"
end_case sound

dorvan /q >/dev/null
echo PASS
