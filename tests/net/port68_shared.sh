#!/usr/bin/env bash
# dorvan beside another DHCP client on the same host: ISC dhclient on eth5,
# dorvan on lan0, started in both orders. Each takes its lease and renews
# it (kea, 6-second leases), and dorvan reads nothing of dhclient's
# exchanges. Then, with dhclient still running, five rounds of a quit
# followed at once by a new request: each new daemon starts while the
# quitting one may still hold its sockets.
source "$(dirname "$0")/../lib/sandbox.sh"
command -v dhclient >/dev/null || { echo "SKIP: no dhclient (isc-dhcp-client)"; exit 77; }
sandbox_init
sandbox_link 0
ip link add eth5 index 105 netns "$CLIENT_NS" type veth peer name srv5 index 205 netns "$SERVER_NS"
in_server ip addr add 10.77.5.1/24 dev srv5
in_server ip link set srv5 up
in_client ip link set eth5 up
sandbox_kea 0 6 || fail "kea on srv0 did not start"
sandbox_kea 5 6 || fail "kea on srv5 did not start"

# dhclient configures eth5 through a script of the test's own: it notes each
# reason, sets the address, and touches nothing else of the host.
D=$SANDBOX_DIR
cat >"$D/dhclient-script" <<SCRIPT
#!/bin/sh
echo "\$reason \$new_ip_address" >>"$D/dhclient.reasons"
case \$reason in
  BOUND|RENEW|REBIND|REBOOT) ip -4 addr replace "\$new_ip_address/\$new_subnet_mask" dev "\$interface" ;;
esac
SCRIPT
chmod 755 "$D/dhclient-script"
: >"$D/dhclient.conf"
DHCLIENT_PID=
start_dhclient() {  # from scratch: DHCPDISCOVER, not the lease of the last run
  : >"$D/dhclient.reasons"
  rm -f "$D/dhclient.leases"
  ip netns exec "$CLIENT_NS" dhclient -d -4 -v -cf "$D/dhclient.conf" -sf "$D/dhclient-script" \
    -lf "$D/dhclient.leases" -pf "$D/dhclient.pid" eth5 >>"$D/dhclient.out" 2>&1 &
  DHCLIENT_PID=$!
  sandbox_bg_pid $DHCLIENT_PID
}
stop_dhclient() {
  kill "$DHCLIENT_PID"; wait "$DHCLIENT_PID" 2>/dev/null
  in_client ip -4 addr flush dev eth5
}
dhclient_has() { grep -q "^$1 10\.77\.5\." "$D/dhclient.reasons"; }
dhclient_runs() { kill -0 "$DHCLIENT_PID" 2>/dev/null; }
dhclient_bound() {
  wait_for 20 dhclient_has BOUND ||
    { cat "$D/dhclient.out"; fail "$1: dhclient got no lease on eth5"; }
}
request_lan0() {
  local out
  out=$(dorvan /req lan0 /wait 20 2>&1)
  grep -q "Configured IP address for interface lan0 successfully." <<<"$out" ||
    { dorvan_log; fail "$1: $out"; }
}
bound_count() { dorvan_log | grep -c 'lan0 : BOUND state'; }
# A renewal on each side: dhclient's RENEW, dorvan's second BOUND.
both_renew() {
  local before
  before=$(bound_count)
  renewed() { [ "$(bound_count)" -gt "$before" ] && dhclient_has RENEW; }
  wait_for 20 renewed || { dorvan_log; cat "$D/dhclient.reasons"; fail "$1: no renewal on both sides"; }
  dhclient_runs || fail "$1: dhclient stopped"
}
quit() {
  local out
  out=$(dorvan /q 2>&1)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "$1: quit: $out"
}
# dorvan reads only its own links: nothing of eth5 reaches an exchange.
only_own_replies() {
  dorvan_log | grep -E 'Ooops|failed' && fail "$1: dorvan saw what was not its own"
  grep -i "can't bind\|address already in use" "$D/dhclient.out" && fail "$1: dhclient could not bind"
  return 0
}

# dorvan first, then dhclient.
request_lan0 "dorvan first"
start_dhclient
dhclient_bound "dorvan first"
both_renew "dorvan first"
only_own_replies "dorvan first"
stop_dhclient
quit "dorvan first"
wait_for 10 pipe_gone || fail "the daemon stays"

# dhclient first, then dorvan.
: >"$D/dorvan.log"
start_dhclient
dhclient_bound "dhclient first"
request_lan0 "dhclient first"
[ -n "$(lan_addr 0)" ] || fail "lan0 has no address"
both_renew "dhclient first"
only_own_replies "dhclient first"

# A quit and at once a new request, while dhclient keeps eth5.
for round in 1 2 3 4 5; do
  quit "round $round"
  request_lan0 "round $round"
done
only_own_replies "quit and request"
dhclient_runs || fail "dhclient stopped"
stop_dhclient
quit "end"
echo PASS
