#!/usr/bin/env bash
# dorvan beside another DHCP client on the same host: the peer on eth5,
# dorvan on lan0, started in both orders. Each takes its lease and renews
# it (kea, 6-second leases), and dorvan reads nothing of the peer's
# exchanges. Then, with the peer still running, five rounds of a quit
# followed at once by a new request: each new daemon starts while the
# quitting one may still hold its sockets. The peers: ISC dhclient (a raw
# socket and a UDP socket on 0.0.0.0:68) and busybox udhcpc (a raw socket,
# then a UDP socket on port 68 bound to its interface), where installed.
source "$(dirname "$0")/../lib/sandbox.sh"
peers=()
command -v dhclient >/dev/null && peers+=(dhclient)
busybox udhcpc --help >/dev/null 2>&1 && peers+=(udhcpc)
[ ${#peers[@]} -gt 0 ] || { echo "SKIP: neither dhclient (isc-dhcp-client) nor busybox udhcpc"; exit 77; }
sandbox_init
sandbox_link 0
ip link add eth5 index 105 netns "$CLIENT_NS" type veth peer name srv5 index 205 netns "$SERVER_NS"
in_server ip addr add 10.77.5.1/24 dev srv5
in_server ip link set srv5 up
in_client ip link set eth5 up
sandbox_kea 0 6 || fail "kea on srv0 did not start"
sandbox_kea 5 6 || fail "kea on srv5 did not start"

# Each peer configures eth5 through a script of the test's own: it notes
# each event as "BOUND address" or "RENEW address", sets the address, and
# touches nothing else of the host.
D=$SANDBOX_DIR
cat >"$D/dhclient-script" <<SCRIPT
#!/bin/sh
echo "\$reason \$new_ip_address" >>"$D/peer.events"
case \$reason in
  BOUND|RENEW|REBIND|REBOOT) ip -4 addr replace "\$new_ip_address/\$new_subnet_mask" dev "\$interface" ;;
esac
SCRIPT
cat >"$D/udhcpc-script" <<SCRIPT
#!/bin/sh
case \$1 in
  bound|renew)
    echo "\$(echo \$1 | tr a-z A-Z) \$ip" >>"$D/peer.events"
    ip -4 addr replace "\$ip/\$subnet" dev "\$interface" ;;
esac
SCRIPT
chmod 755 "$D/dhclient-script" "$D/udhcpc-script"
: >"$D/dhclient.conf"
PEER_PID=
start_peer() {  # from scratch: a DHCPDISCOVER, not the lease of the last run
  : >"$D/peer.events"
  rm -f "$D/dhclient.leases"
  case $PEER in
    dhclient)
      ip netns exec "$CLIENT_NS" dhclient -d -4 -v -cf "$D/dhclient.conf" -sf "$D/dhclient-script" \
        -lf "$D/dhclient.leases" -pf "$D/dhclient.pid" eth5 >>"$D/peer.out" 2>&1 & ;;
    udhcpc)
      ip netns exec "$CLIENT_NS" busybox udhcpc -f -i eth5 -s "$D/udhcpc-script" >>"$D/peer.out" 2>&1 & ;;
  esac
  PEER_PID=$!
  sandbox_bg_pid $PEER_PID
}
stop_peer() {
  kill "$PEER_PID"; wait "$PEER_PID" 2>/dev/null
  in_client ip -4 addr flush dev eth5
}
peer_has() { grep -q "^$1 10\.77\.5\." "$D/peer.events"; }
peer_runs() { kill -0 "$PEER_PID" 2>/dev/null; }
peer_bound() {
  wait_for 20 peer_has BOUND || { cat "$D/peer.out"; fail "$1: $PEER got no lease on eth5"; }
}
request_lan0() {
  local out
  out=$(dorvan /req lan0 /wait 20 2>&1)
  grep -q "Configured IP address for interface lan0 successfully." <<<"$out" ||
    { dorvan_log; cat "$D/peer.out"; fail "$1: $out"; }
}
bound_count() { dorvan_log | grep -c 'lan0 : BOUND state'; }
# A renewal on each side: the peer's RENEW, dorvan's next BOUND.
both_renew() {
  local before
  before=$(bound_count)
  : >"$D/peer.events"
  renewed() { [ "$(bound_count)" -gt "$before" ] && peer_has RENEW; }
  wait_for 20 renewed || { dorvan_log; cat "$D/peer.out"; fail "$1: no renewal on both sides"; }
  peer_runs || fail "$1: $PEER stopped"
}
quit() {
  local out
  out=$(dorvan /q 2>&1)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "$1: quit: $out"
}
# dorvan reads only its own links: nothing of eth5 reaches an exchange.
only_own_replies() {
  dorvan_log | grep -E 'Ooops|failed' && fail "$1: dorvan saw what was not its own"
  grep -i "can't bind\|address already in use\|address in use" "$D/peer.out" && fail "$1: $PEER could not bind"
  return 0
}

for PEER in "${peers[@]}"; do
  : >"$D/dorvan.log"; : >"$D/peer.out"
  # dorvan first, then the peer.
  request_lan0 "$PEER, dorvan first"
  start_peer
  peer_bound "$PEER, dorvan first"
  both_renew "$PEER, dorvan first"
  only_own_replies "$PEER, dorvan first"
  stop_peer
  quit "$PEER, dorvan first"
  wait_for 10 pipe_gone || fail "$PEER: the daemon stays"

  # The peer first, then dorvan.
  : >"$D/dorvan.log"
  start_peer
  peer_bound "$PEER first"
  request_lan0 "$PEER first"
  both_renew "$PEER first"
  only_own_replies "$PEER first"

  # A quit and at once a new request, while the peer keeps eth5.
  for round in 1 2 3 4 5; do
    quit "$PEER, round $round"
    request_lan0 "$PEER, round $round"
  done
  only_own_replies "$PEER, quit and request"
  peer_runs || fail "$PEER stopped"
  stop_peer
  quit "$PEER, end"
  wait_for 10 pipe_gone || fail "$PEER: the daemon stays"
  echo "$PEER: PASS"
done
echo PASS
