#!/usr/bin/env bash
# Replies for other clients keep coming on lan0 every 2 seconds, and no
# server answers lan0. Each is refused on one line, but they must not keep
# lan0's exchange (and with it every other interface's turn) going for
# ever: lan1, served by dnsmasq, gets its lease meanwhile.
source "$(dirname "$0")/../lib/sandbox.sh"

sandbox_need_scapy
sandbox_init
sandbox_link 0
sandbox_link 1
sandbox_dnsmasq 1 --no-ping
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" 02:00:5e:00:00:0a \
  "$SANDBOX_DIR/ready" stray 2 >"$SANDBOX_DIR/server.out" 2>&1 &
sandbox_bg_pid $!
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"

dorvan /req lan0 >/dev/null 2>&1
wait_for 10 eval 'dorvan_log | grep -q "lan0 : Ooops"' || { dorvan_log; fail "no stray reply seen"; }
start=$SECONDS
out=$(dorvan /req lan1 /wait 60 2>&1)
echo "lan1 after $((SECONDS - start)) s: $out"
grep -qx "Configured IP address for interface lan1 successfully." <<<"$out" || { dorvan_log; fail "lan1: $out"; }
[[ $(lan_addr 1) =~ ^10\.77\.1\. ]] || fail "lan1 holds '$(lan_addr 1)'"
# lan0's exchange ended on the limit: its last wait cut short, or no time
# left for another; then lan0 began again.
log_text | grep -E '^(lan0 : No DHCPOFFER\(xid [0-9a-f]+\) within 15 seconds|select\(\) ([1-4]|[0-4]\.[0-9]{3}) seconds timed out)$' \
  || { dorvan_log; fail "lan0's exchange did not end on the limit"; }
[ "$(dorvan_log | grep -c 'lan0 : Sending DHCPDISCOVER')" -ge 2 ] || fail "lan0 did not start over"
dorvan_log | grep -c 'lan0 : Ooops, received DHCPOFFER(xid 44332211) for 02:00:5e:10:0a:0b from 10.77.0.1. Ignore.' \
  || fail "stray replies not logged"
dorvan /q >/dev/null
echo PASS
