#!/usr/bin/env bash
# dorvan end to end against dnsmasq: request, configure, answer a second
# request, release, address-only request, quit with three leases held.
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
for n in 0 1 2; do sandbox_link $n; sandbox_dnsmasq $n --no-ping; done

# A waiting request: the success line, the address and mask, the route and
# the resolver file.
# While lan0 asks, the other unaddressed interfaces are held down by the
# stack alone: their links never change (a real link taken down loses its
# carrier), and no frame of lan0's exchange reaches their servers.
sandbox_capture "srv1 srv2" "$SANDBOX_DIR/idle.pcapng"
in_client ip monitor link >"$SANDBOX_DIR/links" 2>&1 &
monitor=$!
sandbox_bg_pid $monitor
# A change of lan2's MTU marks the start once the monitor sees it.
mark=1400
monitor_marked() {
  mark=$((mark + 1))
  in_client ip link set lan2 mtu $mark
  sleep 0.1
  grep -q "^[0-9]*: lan2[:@].* mtu $mark " "$SANDBOX_DIR/links"
}
wait_for 10 monitor_marked || fail "ip monitor sees nothing"
out=$(dorvan /req lan0 /wait 30 2>&1)
echo "$out"
in_client ip link set lan2 mtu 1499   # the end mark
wait_for 5 grep -q '^[0-9]*: lan2[:@].* mtu 1499 ' "$SANDBOX_DIR/links" || fail "ip monitor saw no end mark"
in_client ip link set lan2 mtu 1500
kill $monitor
sandbox_capture_stop
changes=$(sed -n "/^[0-9]*: lan2[:@].* mtu $mark /,/^[0-9]*: lan2[:@].* mtu 1499 /p" "$SANDBOX_DIR/links" |
  grep -v "^[0-9]*: lan2[:@].* mtu \($mark\|1499\) ")
[ -z "$(grep -E '^[0-9]+: lan[12][:@]' <<<"$changes")" ] || fail "lan1 or lan2 changed during lan0's exchange: $changes"
[ -z "$(grep -E '^[0-9]+: lan0[:@]' <<<"$changes" | grep -v '[<,]UP[,>]')" ] || fail "lan0 was taken down: $changes"
frames=$(in_server tshark -r "$SANDBOX_DIR/idle.pcapng" -Y "udp.port == 67 || udp.port == 68" 2>/dev/null)
[ -z "$frames" ] || fail "frames of lan0's exchange on srv1 or srv2: $frames"
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "no success line"
addr=$(lan_addr 0)
[[ $addr =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "lan0 holds '$addr'"
in_client ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "no default route"
printf 'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n' | cmp - "$SANDBOX_DIR/etc/RESOLV2" \
  || fail "resolver file: $(cat "$SANDBOX_DIR/etc/RESOLV2")"

# The configuration block, line for line, each with its own time stamp.
ip=${addr%/*}
block=$(log_text | sed -n '/lan0 : IP configurations/,/DHCP server/p')
expected=$(printf '%s\n' "lan0 : IP configurations" "	IP address = $ip" "	Subnet mask = 255.255.255.0" \
  "	Lease times = 120 seconds" "	Routers" "		no. 1 = 10.77.0.1" "	DNS servers" \
  "		no. 1 = 10.77.0.1" "		no. 2 = 10.77.0.2" "	Domain name = test0.example" "	DHCP server = 10.77.0.1")
[ "$block" = "$expected" ] || fail "configuration block:
$block"
dorvan_log | grep -q 'lan0 : BOUND state' || fail "no BOUND line"

# Asked again: already configured, at once.
out=$(dorvan /req lan0 /wait 10 2>&1)
grep -q "IP adress for interface lan0 was already configured." <<<"$out" || fail "second request: $out"
out=$(dorvan /req lan0 2>&1)
grep -q "Release IP adress using /rel option first" <<<"$out" || fail "second request without wait: $out"

# Address only: five-line block, no route, resolver file untouched.
cp "$SANDBOX_DIR/etc/RESOLV2" "$SANDBOX_DIR/resolv.before"
out=$(dorvan /req lan1 /iponly /wait 30 2>&1)
grep -q "Configured IP address for interface lan1 successfully." <<<"$out" || fail "iponly: $out"
[[ $(lan_addr 1) =~ ^10\.77\.1\. ]] || fail "lan1 has no address"
in_client ip route | grep -q 'default via 10.77.1.1' && fail "iponly added a route"
cmp -s "$SANDBOX_DIR/resolv.before" "$SANDBOX_DIR/etc/RESOLV2" || fail "iponly wrote the resolver file"
block=$(log_text | sed -n '/lan1 : IP configurations/,/DHCP server/p')
[ "$(wc -l <<<"$block")" = 5 ] || fail "iponly block:
$block"

# Release: answered, dnsmasq drops the lease, lan0 holds no address.
lease_ip=$ip
out=$(dorvan /rel lan0 2>&1)
grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "release: $out"
[ -z "$(lan_addr 0)" ] || fail "lan0 still holds $(lan_addr 0)"
lease_gone() { ! grep -q " $lease_ip " "$SANDBOX_DIR/dnsmasq0.leases"; }
wait_for 5 lease_gone || fail "dnsmasq kept the lease"
out=$(dorvan /rel lan0 2>&1)
grep -q "Interface lan0 is not under control of dorvan" <<<"$out" || fail "second release: $out"

# Quit with three leases: every thread ends, the pipe goes, addresses stay.
dorvan /req lan0 /wait 30 >/dev/null 2>&1
dorvan /req lan2 /wait 30 >/dev/null 2>&1
a0=$(lan_addr 0) a1=$(lan_addr 1) a2=$(lan_addr 2)
[ -n "$a0" ] && [ -n "$a1" ] && [ -n "$a2" ] || fail "not all three configured: '$a0' '$a1' '$a2'"
out=$(dorvan /q 2>&1)
grep -qx "Terminated daemon successfully." <<<"$out" || fail "quit: $out"
wait_for 5 pipe_gone || fail "pipe still exists"
[ "$(lan_addr 0) $(lan_addr 1) $(lan_addr 2)" = "$a0 $a1 $a2" ] || fail "addresses changed on quit"
echo PASS
