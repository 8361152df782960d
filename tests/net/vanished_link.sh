#!/usr/bin/env bash
# A NIC that vanishes while leased: lan0's veth is deleted. Its lease
# thread sees its address go and asks again from INIT, every pass failing
# to send: captures on the server sides of lan1 (leased) and lan2 (no
# address) see no frame of lan0's thread, none with lan0's address or
# hardware address and none with a zero hardware address. (The renewal and
# rebinding of a link that is gone fail alike: unit.LinkUnicast and
# unit.LimitedBroadcast.) Put back with its server, lan0 is leased again
# with no command. VANISHED_PASSES (default 3) is how many INIT passes the
# NIC stays away.
source "$(dirname "$0")/../lib/sandbox.sh"
LEASE=20
PASSES=${VANISHED_PASSES:-3}

sandbox_init
for n in 0 1 2; do sandbox_link $n; done
sandbox_kea 1 120 || fail "kea on srv1 did not start"
sandbox_kea 0 $LEASE || fail "kea on srv0 did not start"
kea_pid=${SANDBOX_PIDS[-1]}
sandbox_capture "srv1 srv2" "$SANDBOX_DIR/others.pcapng" "ip or arp"
for n in 1 0; do
  out=$(dorvan /req lan$n /wait 30 2>&1)
  grep -qx "Configured IP address for interface lan$n successfully." <<<"$out" || fail "lan$n: $out"
done
mac0=$(in_client cat /sys/class/net/lan0/address)
addr0=$(lan_addr 0); addr0=${addr0%/*}
log_mark
in_client ip link del lan0
# INIT passes: each sends, and each send fails.
gone_through() {
  [ "$(log_since_mark | grep -c '^lan0 : Sending DHCPDISCOVER')" -ge "$PASSES" ]
}
wait_for $((LEASE + 10 * PASSES)) gone_through || { log_since_mark; fail "lan0's thread did not ask again"; }
sandbox_capture_stop

leaked=$(in_server tshark -r "$SANDBOX_DIR/others.pcapng" \
  -Y "eth.src == $mac0 || dhcp.hw.mac_addr == $mac0 || dhcp.hw.mac_addr == 00:00:00:00:00:00 || dhcp.ip.client == $addr0 || ip.src == $addr0 || arp.src.proto_ipv4 == $addr0" \
  -T fields -e frame.interface_name -e eth.src -e ip.src -e dhcp.hw.mac_addr -e dhcp.option.dhcp 2>/dev/null)
[ -z "$leaked" ] || fail "lan0's thread sent through the other links (link, source MAC, source, chaddr, DHCP type):
$leaked"
sent=$(log_since_mark | grep -c "^lan0 : Sending ")
failed=$(log_since_mark | grep -c "^sendto() failed : No such device$")
echo "lan0 gone: $sent messages, $failed sends failed"
[ "$sent" -eq "$failed" ] || { log_since_mark; fail "not every send of lan0's failed"; }

# Back, with its server started again on the new far end.
kill "$kea_pid"; wait "$kea_pid" 2>/dev/null
mv "$SANDBOX_DIR/kea0.log" "$SANDBOX_DIR/kea0.log.before"
log_mark
sandbox_link 0
sandbox_kea 0 $LEASE || fail "kea on the new srv0 did not start"
leased_again() { log_since_mark | grep -q "^lan0 : BOUND state" && [ -n "$(lan_addr 0)" ]; }
wait_for 30 leased_again || { log_since_mark; fail "lan0 not leased again"; }
echo "lan0 back: $(lan_addr 0)"
[ -n "$(lan_addr 1)" ] || fail "lan1 lost its address"
dorvan /q >/dev/null
echo PASS
