#!/usr/bin/env bash
# Two real servers on one link: dnsmasq (10.77.0.1, addresses .50-.99) and
# kea (10.77.0.2, addresses .150-.199, 10-second leases), joined by a
# bridge on the server side.
#  - Both answer at once: the first offer is taken, the other is discarded
#    or refused on one line; the lease and the route are the chosen
#    server's, and the other grants nothing.
#  - kea answers first (dnsmasq 3 seconds late), then goes away: the
#    lease runs out, and INIT takes dnsmasq's.
source "$(dirname "$0")/../lib/sandbox.sh"
PEER_NS="dvp$SANDBOX_ID"
peer_teardown() {
  local pid
  for pid in $(ip netns pids "$PEER_NS" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  ip netns del "$PEER_NS" 2>/dev/null
  sandbox_teardown
}
trap peer_teardown EXIT

sandbox_init
sandbox_link 0
# srv0 becomes a port of br0, which takes its address; kea0 in a namespace
# of its own is another port.
in_server ip addr flush dev srv0
in_server ip link add br0 type bridge forward_delay 0
in_server ip link set srv0 master br0
in_server ip addr add 10.77.0.1/24 dev br0
in_server ip link set br0 up
ip netns add "$PEER_NS"
ip -n "$PEER_NS" link set lo up
ip link add kea0 index 300 netns "$PEER_NS" type veth peer name srvk index 301 netns "$SERVER_NS"
in_server ip link set srvk master br0 up
ip -n "$PEER_NS" addr add 10.77.0.2/24 dev kea0
ip -n "$PEER_NS" link set kea0 up

start_dnsmasq() {
  ip netns exec "$SERVER_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --bind-interfaces --interface=br0 --except-interface=lo \
    --dhcp-range=10.77.0.50,10.77.0.99,255.255.255.0,2m --dhcp-option=option:router,10.77.0.1 \
    --dhcp-leasefile="$SANDBOX_DIR/dnsmasq.leases" --log-facility="$SANDBOX_DIR/dnsmasq.log" --log-dhcp "$@" &
  dnsmasq_pid=$!
  sandbox_bg_pid $dnsmasq_pid
}
start_kea() {
  cat > "$SANDBOX_DIR/kea.json" <<KEA
{ "Dhcp4": {
    "interfaces-config": { "interfaces": [ "kea0" ], "dhcp-socket-type": "raw" },
    "lease-database": { "type": "memfile", "persist": true, "name": "$SANDBOX_DIR/kea.leases", "lfc-interval": 0 },
    "valid-lifetime": 10, "min-valid-lifetime": 1,
    "subnet4": [ { "id": 1, "subnet": "10.77.0.0/24", "pools": [ { "pool": "10.77.0.150 - 10.77.0.199" } ],
                   "option-data": [ { "name": "routers", "data": "10.77.0.2" } ] } ],
    "loggers": [ { "name": "kea-dhcp4", "severity": "INFO",
                   "output_options": [ { "output": "$SANDBOX_DIR/kea.log" } ] } ]
} }
KEA
  KEA_LOCKFILE_DIR="$SANDBOX_DIR" KEA_PIDFILE_DIR="$SANDBOX_DIR" \
    ip netns exec "$PEER_NS" kea-dhcp4 -c "$SANDBOX_DIR/kea.json" >>"$SANDBOX_DIR/kea.out" 2>&1 &
  kea_pid=$!
  sandbox_bg_pid $kea_pid
  wait_for 30 grep -qs "DHCP4_STARTED" "$SANDBOX_DIR/kea.log" || fail "kea did not start: $(cat "$SANDBOX_DIR/kea.out")"
}
stop() { kill "$1"; wait "$1" 2>/dev/null; }
# The daemon has ended once the client port is free again.
port_free() { ! in_client ss -uan 'sport = :68' | grep -q ':68 '; }
LOG_MARK=0
case_log() { log_since_mark; }

# Both at once.
start_dnsmasq --no-ping
start_kea
sleep 1
out=$(dorvan /req lan0 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
server=$(case_log | sed -n 's/^	DHCP server = //p')
addr=$(lan_addr 0)
echo "bound to $addr from $server"
case $server in
  10.77.0.1) [[ $addr =~ ^10\.77\.0\.([5-9][0-9])/24$ ]] || fail "dnsmasq's lease, but lan0 holds $addr"; other=kea ;;
  10.77.0.2) [[ $addr =~ ^10\.77\.0\.1[5-9][0-9]/24$ ]] || fail "kea's lease, but lan0 holds $addr"; other=dnsmasq ;;
  *) fail "server '$server'" ;;
esac
in_client ip route | grep -q "^default via $server dev lan0" || fail "no route through $server: $(in_client ip route)"
# The other offer: discarded before the DHCPREQUEST or refused while the
# DHCPACK was awaited; nothing else.
case_log | grep -E 'Discarded|Ooops' | grep -vxE \
  "lan0 : (Discarded 1 stale replies|Ooops, received DHCPOFFER\(xid [0-9a-f]+\) not DHCPACK\(xid [0-9a-f]+\) from 10\.77\.0\.[12]\. Ignore\.)" \
  && fail "unexpected lines"
[ "$(case_log | grep -cE 'Discarded|Ooops')" -le 1 ] || fail "more than the one other offer: $(case_log)"
sleep 1
if [ $other = kea ]; then
  grep -qs 'DHCP4_LEASE_ALLOC' "$SANDBOX_DIR/kea.log" && fail "kea granted a lease too"
else
  grep -qs 'DHCPACK' "$SANDBOX_DIR/dnsmasq.log" && fail "dnsmasq granted a lease too"
fi
dorvan /q >/dev/null
wait_for 10 port_free || fail "the daemon did not end"
stop $dnsmasq_pid

# kea first (dnsmasq now answers 3 seconds late), then gone: rebinding
# goes unanswered by kea and is refused or ignored by dnsmasq; the lease
# expires and INIT takes dnsmasq's address.
in_client ip addr flush dev lan0
log_mark
rm -f "$SANDBOX_DIR/dnsmasq.leases"
start_dnsmasq --dhcp-reply-delay=3
out=$(dorvan /req lan0 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
[[ $(lan_addr 0) =~ ^10\.77\.0\.1[5-9][0-9]/24$ ]] || fail "not kea's lease: $(lan_addr 0)"
stop $kea_pid
expired() { case_log | grep -q 'lan0 : Lease expired !!! Restart INIT state'; }
wait_for 30 expired || { dorvan_log; fail "the lease did not run out"; }
moved() { [[ $(lan_addr 0) =~ ^10\.77\.0\.([5-9][0-9])/24$ ]]; }
wait_for 30 moved || { dorvan_log; fail "lan0 did not take dnsmasq's lease: $(lan_addr 0)"; }
case_log | sed -n '/Lease expired/,$p' | grep -qx '	DHCP server = 10.77.0.1' || fail "no lease from dnsmasq logged"
in_client ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "no route through dnsmasq: $(in_client ip route)"
dorvan /q >/dev/null
wait_for 10 pipe_gone || fail "the daemon did not end"
echo PASS
