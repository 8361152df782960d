#!/usr/bin/env bash
# Each DHCP message leaves through its own link alone. lan1 and lan2 hold
# leases; lan0 then takes a lease (INIT: DHCPDISCOVER, DHCPREQUEST), loses
# its server, renews in vain and rebinds (a broadcast DHCPREQUEST) until the
# lease runs out and INIT begins again. Captures on the server end of every
# link: lan0's link sees all of lan0's exchanges, lan1's and lan2's see
# nothing of them.
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
for n in 0 1 2; do sandbox_link $n; done
sandbox_kea 1 120 || fail "kea on srv1 did not start"
sandbox_kea 2 120 || fail "kea on srv2 did not start"
# 30 s: the renewal's and the rebinding's 5-second waits end 20 and 25 s
# into the lease, before the kernel ends its address.
sandbox_kea 0 30 || fail "kea on srv0 did not start"
kea_pid=${SANDBOX_PIDS[-1]}

for n in 1 2; do
  out=$(dorvan /req lan$n /wait 20 2>&1)
  grep -q "Configured IP address for interface lan$n successfully." <<<"$out" || fail "lan$n: $out"
done
mac0=$(in_client cat /sys/class/net/lan0/address)

sandbox_capture "srv0 srv1 srv2" "$SANDBOX_DIR/links.pcapng"
log_mark
out=$(dorvan /req lan0 /wait 20 2>&1)
grep -q "Configured IP address for interface lan0 successfully." <<<"$out" || fail "lan0: $out"
# The server goes: the renewal goes unanswered, the rebinding broadcasts,
# the lease runs out and INIT broadcasts again.
kill "$kea_pid"; wait "$kea_pid" 2>/dev/null
rediscovering() {
  log_since_mark | sed -n '/lan0 : REBINDING state/,$p' | grep -q 'DHCPREQUEST(xid [0-9a-f]*) message to 255.255.255.255' &&
    log_since_mark | sed -n '/lan0 : Lease expired/,$p' | grep -q 'lan0 : Sending DHCPDISCOVER'
}
wait_for 40 rediscovering || { log_since_mark; fail "lan0 never rebound and started over"; }
sandbox_capture_stop

# Frames of lan0's exchanges: sent by lan0, or carrying its hardware address.
lan0_frames() { # LINK [FILTER]
  in_server tshark -r "$SANDBOX_DIR/links.pcapng" \
    -Y "frame.interface_name == \"$1\" && (eth.src == $mac0 || dhcp.hw.mac_addr == $mac0)${2:+ && ($2)}" \
    -T fields -e dhcp.option.dhcp -e dhcp.ip.client -e ip.dst 2>/dev/null
}
# lan0's own link saw every kind of message (type 1 DHCPDISCOVER, 3 DHCPREQUEST).
for kind in "INIT DHCPDISCOVER|dhcp.option.dhcp == 1 && dhcp.ip.client == 0.0.0.0" \
            "INIT DHCPREQUEST|dhcp.option.dhcp == 3 && dhcp.ip.client == 0.0.0.0" \
            "rebinding DHCPREQUEST|dhcp.option.dhcp == 3 && dhcp.ip.client != 0.0.0.0 && ip.dst == 255.255.255.255"; do
  [ -n "$(lan0_frames srv0 "${kind#*|}")" ] || fail "srv0 saw no ${kind%%|*} of lan0"
done
for n in 1 2; do
  leaked=$(lan0_frames srv$n)
  [ -z "$leaked" ] || fail "lan0's messages (type, ciaddr, destination) left through lan$n:
$leaked"
done
# Nor did lan1's and lan2's servers answer lan0.
for n in 1 2; do
  grep -qi "$mac0" "$SANDBOX_DIR/kea$n.log" && fail "lan$n's server heard from lan0"
done
dorvan /q >/dev/null
echo PASS
