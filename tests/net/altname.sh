#!/usr/bin/env bash
# lan0 as an alternative name of a link that keeps its own name (eth7),
# beside a real lan1, with strict reverse-path filtering (rp_filter 1) and
# 10-second leases from ISC dhcpd:
#  - lan1's exchange holds the unaddressed lan0 down in the stack alone:
#    eth7 never changes and no frame of lan1's exchange leaves through it;
#  - lan0's lease lands on eth7 with its default route, and the log speaks
#    of lan0; the renewal (by unicast) is answered and accepted;
#  - the release reaches the server and clears eth7's address;
#  - nothing of this renames eth7 or touches its alternative name.
source "$(dirname "$0")/../lib/sandbox.sh"
MAC0=02:00:5e:00:00:70
MAC1=02:00:5e:00:00:71
sandbox_init
sandbox_server_ns
ip -n "$CLIENT_NS" link add eth7 index 107 address $MAC0 type veth peer name srv0 index 207 netns "$SERVER_NS"
in_client ip link property add dev eth7 altname lan0 2>/dev/null || { echo "SKIP: no alternative names"; exit 77; }
in_server ip addr add 10.77.0.1/24 dev srv0
in_server ip link set srv0 up
in_client ip link set eth7 up
sandbox_link 1
in_client ip link set lan1 address $MAC1
in_client sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.eth7.rp_filter=1 net.ipv4.conf.lan1.rp_filter=1
sandbox_dhcpd "0 1" 10 || fail "dhcpd did not start: $(cat "$SANDBOX_DIR/dhcpd.log")"
sandbox_capture "srv0 srv1" "$SANDBOX_DIR/wire.pcapng"
in_client ip monitor link >"$SANDBOX_DIR/links" 2>&1 &
sandbox_bg_pid $!

configured() {
  local n=$1 out
  out=$(dorvan /req "lan$n" /wait 30 2>&1)
  grep -qx "Configured IP address for interface lan$n successfully." <<<"$out" || fail "lan$n: $out"
}
eth7_addr() { in_client ip -4 -o addr show dev eth7 | awk '{print $4}'; }

# lan1 first, while lan0 (eth7) has no address.
lines_before=$(wc -l <"$SANDBOX_DIR/links")
configured 1
[[ $(lan_addr 1) =~ ^10\.77\.1\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "lan1 holds '$(lan_addr 1)'"
grep -E '^[0-9]+: eth7[:@]' <(tail -n +$((lines_before + 1)) "$SANDBOX_DIR/links") \
  && fail "eth7 changed during lan1's exchange"

# lan0: the lease lands on eth7.
configured 0
[[ $(eth7_addr) =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "eth7 holds '$(eth7_addr)'"
ip0=$(eth7_addr); ip0=${ip0%/*}
in_client ip route | grep -q '^default via 10.77.0.1 dev eth7' || fail "no default route: $(in_client ip route)"
dorvan_log | grep -q "lan0 : BOUND state" || fail "the log does not speak of lan0"

# Renewal by unicast, answered under rp_filter 1.
renewed() { [ "$(dorvan_log | grep -c "lan0 : BOUND state")" -ge 2 ]; }
wait_for 30 renewed || fail "lan0 was not renewed: $(dorvan_log | grep lan0)"
dorvan_log | grep -q "lan0 : Sending DHCPREQUEST(xid [0-9a-f]*) message to 10.77.0.1" || fail "no unicast renewal"
# (lan0's address read by its alternative name: the ack that came through
# eth7 was not refused for its arrival.)
dorvan_log | grep "Ooops.* via the interface of $ip0 " && fail "a reply through eth7 was refused"

# Release: the server is told, eth7 loses the address.
dorvan /rel lan0 >/dev/null 2>&1 || fail "release"
[ -z "$(eth7_addr)" ] || fail "eth7 still holds $(eth7_addr)"
dorvan /q >/dev/null 2>&1
wait_for 10 pipe_gone || fail "the daemon did not quit"
wait_for 10 grep -q "DHCPRELEASE of $ip0 from $MAC0" "$SANDBOX_DIR/dhcpd.log" \
  || fail "dhcpd saw no release: $(grep RELEASE "$SANDBOX_DIR/dhcpd.log")"
sandbox_capture_stop

# No frame of lan1's exchange on eth7's wire (lan1's hardware address).
frames=$(in_server tshark -r "$SANDBOX_DIR/wire.pcapng" \
  -Y "frame.interface_name == \"srv0\" && dhcp.hw.mac_addr == $MAC1" 2>/dev/null)
[ -z "$frames" ] || fail "lan1's exchange left through eth7: $frames"
# eth7 keeps its name and its alternative name.
in_client ip link show dev eth7 | grep -q 'altname lan0' || fail "eth7 lost its alternative name"
echo PASS
