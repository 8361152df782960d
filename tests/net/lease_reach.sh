#!/usr/bin/env bash
# A lease never reaches past its link. On a host with other links (eth9,
# no lanN, with the host's default route and a route through a gateway off
# its subnet; lan1 with an address set by hand), a scripted server on lan0
# offers leases whose connected route would cover what those links hold:
# a /1, a /25 inside eth9's subnet, eth9's gateways, lan1's address, and
# no mask where the class subnet holds lan1. Each offer is refused on its
# own line and the exchange goes on; lan0 gets no address and the host's
# routes stay as they were. Then a sound lease is taken, and a renewal
# whose acknowledgement names a /1 is refused the same way. The same with
# and without /iponly, each in a sandbox of its own, side by side.
source "$(dirname "$0")/../lib/sandbox.sh"
[ $# = 0 ] && sandbox_side_by_side full iponly
MODE=$1
MAC=02:00:5e:00:00:0d

sandbox_need_scapy
sandbox_init
sandbox_link 0
sandbox_link 1
in_client ip link set lan0 address $MAC
in_client ip addr add 10.77.1.2/24 dev lan1
sandbox_host_link
in_client ip route add 198.51.100.0/24 via 172.31.0.1 dev eth9 onlink
routes() { in_client ip -4 route show table all; }
host_routes=$(routes)

# Starts the scripted server with SETTINGS.
start_server() {
  rm -f "$SANDBOX_DIR/ready"
  ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" serve "$@" \
    >>"$SANDBOX_DIR/server.out" 2>&1 &
  server=$!
  sandbox_bg_pid $server
  wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"
}
stop_server() { kill "$server"; wait "$server" 2>/dev/null; }
# The log since the mark, transaction ids left out.
since_mark() { log_since_mark | sed -E 's/\(xid [0-9a-f]+\)/(xid)/'; }
refused() { # KIND ADDRESS MASK WHY: the line of a refused reply
  echo "lan0 : Ooops, received $1(xid) with address $2 mask $3 from 10.77.0.1, $4. Ignore."
}

log_mark
iponly=()
[ "$MODE" = iponly ] && iponly=(/iponly)
dorvan /req lan0 "${iponly[@]}" >/dev/null

# name | server settings | the line
cases=(
  "a /1|yiaddr=128.0.0.5 mask=128.0.0.0|$(refused DHCPOFFER 128.0.0.5 128.0.0.0 'whose mask is shorter than /8')"
  "a /25 inside eth9's subnet|yiaddr=192.168.50.130 mask=255.255.255.128|$(refused DHCPOFFER 192.168.50.130 \
    255.255.255.128 "whose subnet overlaps the subnet 192.168.50.0/24 of eth9")"
  "eth9's default gateway|yiaddr=192.168.50.1 mask=255.255.255.255|$(refused DHCPOFFER 192.168.50.1 \
    255.255.255.255 "whose subnet overlaps the subnet 192.168.50.0/24 of eth9")"
  "eth9's gateway off its subnet|yiaddr=172.31.0.1 mask=255.255.255.0|$(refused DHCPOFFER 172.31.0.1 \
    255.255.255.0 "whose subnet holds the gateway 172.31.0.1 of eth9")"
  "lan1's address|yiaddr=10.77.1.2 mask=255.255.255.0|$(refused DHCPOFFER 10.77.1.2 255.255.255.0 \
    "which is the address of lan1")"
  "no mask, lan1 inside the class subnet|yiaddr=10.77.0.60 mask=none|$(refused DHCPOFFER 10.77.0.60 \
    255.0.0.0 "whose subnet holds the address 10.77.1.2 of lan1")"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name settings line <<<"$entry"
  echo "--- $MODE: $name"
  log_mark
  start_server $settings
  wait_for 30 eval 'since_mark | grep -qxF "$line"' || { since_mark; fail "$MODE, $name: no line '$line'"; }
  since_mark | grep -q '^lan0 : BOUND state' && fail "$MODE, $name: a lease was taken"
  [ -z "$(lan_addr 0)" ] || fail "$MODE, $name: lan0 holds $(lan_addr 0)"
  [ "$(routes)" = "$host_routes" ] || fail "$MODE, $name: the routes are
$(routes)
instead of
$host_routes"
  stop_server
done

# What another link gains while the daemon runs, after it has screened
# offers already, is screened as well.
echo "--- $MODE: an address that eth9 gained meanwhile"
in_client ip addr add 10.99.0.2/24 dev eth9
host_routes=$(routes)
log_mark
start_server yiaddr=10.99.0.5 mask=255.255.255.0
line=$(refused DHCPOFFER 10.99.0.5 255.255.255.0 "whose subnet holds the address 10.99.0.2 of eth9")
wait_for 30 eval 'since_mark | grep -qxF "$line"' || { since_mark; fail "$MODE, eth9's new address: no line '$line'"; }
since_mark | grep -q '^lan0 : BOUND state' && fail "$MODE, eth9's new address: a lease was taken"
[ -z "$(lan_addr 0)" ] || fail "$MODE, eth9's new address: lan0 holds $(lan_addr 0)"
stop_server

# A sound lease is taken; its renewal's acknowledgement with a /1 is not.
echo "--- $MODE: a sound lease, a renewal that names a /1"
log_mark
start_server lease=20 renew_masks=128.0.0.0
wait_for 30 eval 'since_mark | grep -qx "lan0 : BOUND state"' || { since_mark; fail "$MODE: no sound lease"; }
[ "$(lan_addr 0)" = 10.77.0.60/24 ] || fail "$MODE: lan0 holds '$(lan_addr 0)'"
leased_routes=$(routes)
line=$(refused DHCPACK 10.77.0.60 128.0.0.0 'whose mask is shorter than /8')
wait_for 30 eval 'since_mark | grep -qxF "$line"' || { since_mark; fail "$MODE: no line '$line'"; }
[ "$(since_mark | grep -c '^lan0 : BOUND state')" = 1 ] || fail "$MODE: the renewal was taken"
[ "$(lan_addr 0)" = 10.77.0.60/24 ] || fail "$MODE: after the renewal lan0 holds '$(lan_addr 0)'"
[ "$(routes)" = "$leased_routes" ] || fail "$MODE: the renewal changed the routes: $(routes)"
# Only lan0's own routes were added.
[ -z "$(diff <(echo "$host_routes") <(echo "$leased_routes") | grep '^<')" ] || fail "$MODE: routes went: $leased_routes"
diff <(echo "$host_routes") <(echo "$leased_routes") | grep '^>' | grep -v ' dev lan0 ' \
  && fail "$MODE: routes through other links were added"
dorvan /q >/dev/null
echo "PASS $MODE"
