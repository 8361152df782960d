#!/usr/bin/env bash
# lan0's server sits in another subnet, behind a relay on lan0's router;
# lan1 has its own server and router, and the host's route to lan0's
# server goes through lan1. lan0's renewals and its release still leave
# through lan0 alone, from lan0's address, by lan0's router:
#  - with a default route on each link, the server sees each renewal
#    directly from lan0 (not through the relay) and answers it before T2,
#    with reverse-path filtering off, strict and loose; /rel reaches the
#    server, which frees the lease;
#  - with /iponly on lan0, lan0 has no way to the server: its renewal and
#    release fail, and its rebinding's broadcast through the relay keeps
#    the lease.
# A capture on lan1's server side sees nothing of lan0's in either case.
#
#   lan0 -- rtr0 [router 10.20.0.1, relay] up0 -- dhcpsrv [ISC dhcpd 10.40.0.2]
#   lan1 -- srv1 [dnsmasq, router 10.20.1.1]
source "$(dirname "$0")/../lib/sandbox.sh"
ROUTER_NS="dvr$SANDBOX_ID"
DHCPD_NS="dvd$SANDBOX_ID"
SERVER=10.40.0.2
LEASE=10 # T1 after 5 s, T2 after 8.75 s

sandbox_init
sandbox_ns_add "$ROUTER_NS"
sandbox_ns_add "$DHCPD_NS"
ip link add lan0 index 100 netns "$CLIENT_NS" type veth peer name rtr0 index 200 netns "$ROUTER_NS"
ip link add up0 index 201 netns "$ROUTER_NS" type veth peer name dhcpsrv index 300 netns "$DHCPD_NS"
ip -n "$ROUTER_NS" addr add 10.20.0.1/24 dev rtr0
ip -n "$ROUTER_NS" addr add 10.40.0.1/24 dev up0
ip -n "$DHCPD_NS" addr add $SERVER/24 dev dhcpsrv
for ifc in rtr0 up0; do ip -n "$ROUTER_NS" link set $ifc up; done
ip -n "$DHCPD_NS" link set dhcpsrv up
ip -n "$CLIENT_NS" link set lan0 up
ip -n "$DHCPD_NS" route add 10.20.0.0/24 via 10.40.0.1
ip netns exec "$ROUTER_NS" sysctl -qw net.ipv4.ip_forward=1
sandbox_link 1 10.20.1
sandbox_dnsmasq 1 --no-ping

cat >"$SANDBOX_DIR/dhcpd.conf" <<CONF
default-lease-time $LEASE;
max-lease-time $LEASE;
min-lease-time $LEASE;
authoritative;
subnet 10.40.0.0 netmask 255.255.255.0 { }
subnet 10.20.0.0 netmask 255.255.255.0 { range 10.20.0.50 10.20.0.99; option routers 10.20.0.1; }
CONF
: >"$SANDBOX_DIR/dhcpd.leases"
ip netns exec "$DHCPD_NS" dhcpd -4 -d -cf "$SANDBOX_DIR/dhcpd.conf" -lf "$SANDBOX_DIR/dhcpd.leases" \
  -pf "$SANDBOX_DIR/dhcpd.pid" dhcpsrv >"$SANDBOX_DIR/dhcpd.log" 2>&1 &
sandbox_bg_pid $!
wait_for 10 grep -qs "^Sending on   LPF/dhcpsrv" "$SANDBOX_DIR/dhcpd.log" || fail "dhcpd did not start: $(cat "$SANDBOX_DIR/dhcpd.log")"
# dnsmasq relays through kernel sockets: unlike a relay that reads raw
# frames (ISC dhcrelay), it leaves a client's unicast to the server alone.
ip netns exec "$ROUTER_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --bind-interfaces \
  --interface=rtr0 --except-interface=lo --dhcp-relay=10.20.0.1,$SERVER --pid-file="$SANDBOX_DIR/relay.pid" \
  --log-facility="$SANDBOX_DIR/relay.log" --log-dhcp &
sandbox_bg_pid $!
wait_for 10 test -s "$SANDBOX_DIR/relay.pid" || fail "the relay did not start"

mac0=$(in_client cat /sys/class/net/lan0/address)
sandbox_capture srv1 "$SANDBOX_DIR/lan1.pcapng" "ip or arp"

rp_filter() { in_client sysctl -qw net.ipv4.conf.all.rp_filter=$1 net.ipv4.conf.lan0.rp_filter=$1 net.ipv4.conf.lan1.rp_filter=$1; }
# The log's lines from lan0's last RENEWING state on.
since_renewing() { log_since_mark | awk '/^lan0 : RENEWING state/ { text = ""; on = 1 } on { text = text $0 "\n" } END { printf "%s", text }'; }
request() { # LINK [OPTIONS]
  local out
  out=$(dorvan /req "$@" /wait 30 2>&1)
  grep -qx "Configured IP address for interface $1 successfully." <<<"$out" || { dorvan_log | tail -40; fail "$1: $out"; }
}

# Both links with a default route: lan1's, the later one, goes first.
request lan0
addr0=$(lan_addr 0); addr0=${addr0%/*}
[[ $addr0 =~ ^10\.20\.0\. ]] || fail "lan0 holds '$addr0'"
request lan1
in_client ip route get $SERVER | grep -q " dev lan1 " || fail "the host's route to $SERVER: $(in_client ip route get $SERVER)"
for mode in 0 1 2; do
  rp_filter $mode
  log_mark
  dhcpd_seen=$(wc -l <"$SANDBOX_DIR/dhcpd.log")
  renewed() { since_renewing | grep -q '^lan0 : BOUND state'; }
  wait_for 20 renewed || { log_since_mark; fail "rp_filter $mode: no renewal of lan0"; }
  renewal=$(since_renewing)
  echo "rp_filter $mode: lan0's renewal:"; echo "$renewal"
  grep -q "^lan0 : Sending DHCPREQUEST(xid [0-9a-f]*) message to $SERVER\.\.\.$" <<<"$renewal" || fail "rp_filter $mode: no renewal to $SERVER"
  ! grep -q "REBINDING\|timed out\|failed" <<<"$renewal" || fail "rp_filter $mode: the renewal was not answered"
  # The server heard it from lan0 itself, not from the relay.
  requests=$(tail -n +"$((dhcpd_seen + 1))" "$SANDBOX_DIR/dhcpd.log" | grep "^DHCPREQUEST ")
  grep -q "^DHCPREQUEST for $addr0 from $mac0 via dhcpsrv" <<<"$requests" && ! grep -qv " via dhcpsrv" <<<"$requests" \
    || fail "rp_filter $mode: dhcpd did not see lan0's renewal from lan0 alone: $requests"
done
rp_filter 0

# The release reaches the server, which frees the lease.
out=$(dorvan /rel lan0 2>&1)
grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "release: $out"
wait_for 10 grep -q "^DHCPRELEASE of $addr0 from $mac0 via dhcpsrv (found)" "$SANDBOX_DIR/dhcpd.log" \
  || fail "dhcpd did not get lan0's release: $(grep DHCPRELEASE "$SANDBOX_DIR/dhcpd.log")"
freed() { awk -v a="$addr0" '$1 == "lease" { on = $2 == a } on && /^  binding state/ { state = $3 } END { exit state != "free;" }' "$SANDBOX_DIR/dhcpd.leases"; }
wait_for 10 freed || fail "dhcpd did not free $addr0: $(cat "$SANDBOX_DIR/dhcpd.leases")"
dorvan /rel lan1 >/dev/null 2>&1

# lan0 without a default route: lan1 holds the host's only one.
request lan1
request lan0 /iponly
addr0=$(lan_addr 0); addr0=${addr0%/*}
in_client ip route get $SERVER | grep -q " dev lan1 " || fail "the host's route to $SERVER: $(in_client ip route get $SERVER)"
log_mark
rebound() { log_since_mark | sed -n '/^lan0 : REBINDING state/,$p' | grep -q '^lan0 : BOUND state'; }
wait_for 20 rebound || { log_since_mark; fail "/iponly: lan0 did not rebind"; }
echo "/iponly: lan0's renewal and rebinding:"; log_since_mark | grep '^lan0 \|^sendto'
log_since_mark | sed -n '/^lan0 : RENEWING state/,/^lan0 : REBINDING state/p' | grep -q "^sendto() failed : Network is unreachable$" \
  || fail "/iponly: lan0's renewal did not fail"
log_mark
out=$(dorvan /rel lan0 2>&1)
grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "/iponly release: $out"
log_since_mark | grep -q "^sendto() failed : Network is unreachable$" || fail "/iponly: lan0's release was sent: $(log_since_mark)"
dorvan /rel lan1 >/dev/null 2>&1
sandbox_capture_stop

# Frames of lan0's: from its hardware address, for it, or a datagram from
# its subnet. (The kernel's own answers follow the host's routes: its echo
# reply to the server's ping check before an offer may pass lan1.)
leaked=$(in_server tshark -r "$SANDBOX_DIR/lan1.pcapng" \
  -Y "eth.src == $mac0 || dhcp.hw.mac_addr == $mac0 || dhcp.ip.client == 10.20.0.0/24 || (udp && ip.src == 10.20.0.0/24)" \
  -T fields -e frame.number -e eth.src -e ip.src -e ip.dst -e dhcp.option.dhcp 2>/dev/null)
[ -z "$leaked" ] || fail "lan0's frames on lan1's link (number, source MAC, source, destination, DHCP type):
$leaked"
dorvan /q >/dev/null
echo PASS
