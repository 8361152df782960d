#!/usr/bin/env bash
# A storm on one link leaves the others alone. lan1 holds a lease; its link
# then carries junk DHCPOFFERs for lan1's own hardware address, as fast as
# the sender can, faster than the daemon reads them. lan0 asks for a lease
# from its own server meanwhile, then releases it and asks again: each time
# the lease comes, and no exchange of lan0's loses its server's reply to
# lan1's replies (no wait of lan0's times out).
source "$(dirname "$0")/../lib/sandbox.sh"

sandbox_init
sandbox_link 0
sandbox_link 1
sandbox_dnsmasq 0 --no-ping
sandbox_dnsmasq 1 --no-ping
rx() { in_client cat /sys/class/net/lan1/statistics/rx_packets; }
request() {
  local out start=$SECONDS
  out=$(dorvan /req "$1" /wait 60 2>&1)
  grep -qx "Configured IP address for interface $1 successfully." <<<"$out" \
    || { log_since_mark | grep -v "44332211\|Waiting" | tail -40; fail "$1 ($2): $out"; }
  echo "$1 ($2) configured after $((SECONDS - start)) s"
}

log_mark
request lan1 "before the flood"
mac1=$(in_client cat /sys/class/net/lan1/address)
# Not through in_server: $! must be the sender itself, for the flood to
# stop when it is told to.
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/flood_sender.py" srv1 "$SANDBOX_DIR/ready" 0 \
  "$mac1" 10.77.1.1 >"$SANDBOX_DIR/flood.out" 2>&1 &
flooder=$!
sandbox_bg_pid $flooder
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "flood did not start: $(cat "$SANDBOX_DIR/flood.out")"
before=$(rx)
wait_for 10 eval '[ $(( $(rx) - before )) -gt 10000 ]' || fail "no flood on lan1"

log_mark
request lan0 "during the flood"
[[ $(lan_addr 0) =~ ^10\.77\.0\.([5-9][0-9])/24$ ]] || fail "lan0 holds '$(lan_addr 0)'"
dorvan /rel lan0 >/dev/null 2>&1
request lan0 "again during the flood"
kill -TERM $flooder
wait $flooder
grep -q "^sent [0-9]" "$SANDBOX_DIR/flood.out" || fail "the flood did not stop: $(cat "$SANDBOX_DIR/flood.out")"
echo "$(cat "$SANDBOX_DIR/flood.out"); junk frames received on lan1: $(( $(rx) - before ))"

log=$(log_since_mark)
echo "lan0's exchanges during the flood: $(grep -c '^lan0 : Sending' <<<"$log") messages, $(grep -c '^lan0 : Ooops' <<<"$log") Ooops lines"
! grep -E 'timed out|^lan0 : No DHCP' <<<"$log" || fail "lan0 lost a reply in lan1's flood"
[ "$(lan_addr 1)" ] || fail "lan1 lost its address"
dorvan /q >/dev/null
echo PASS
