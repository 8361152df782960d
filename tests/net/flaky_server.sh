#!/usr/bin/env bash
# A server that answers only every second DHCPREQUEST (a 20-second lease):
# the first request in INIT goes unanswered and INIT starts over; the
# renewal at T1 goes unanswered and the rebinding request gets the lease
# back before it runs out. The address stays on lan0 all along.
source "$(dirname "$0")/../lib/sandbox.sh"
MAC=02:00:5e:00:00:0a

sandbox_need_scapy
sandbox_init
sandbox_link 0
in_client ip link set lan0 address $MAC
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" serve \
  lease=20 skip=2 >"$SANDBOX_DIR/server.out" 2>&1 &
sandbox_bg_pid $!
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"

out=$(dorvan /req lan0 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
# Watch the address while the lease is renewed and rebound.
held=1
rebound() { [ "$(dorvan_log | grep -c 'lan0 : BOUND state')" -ge 2 ]; }
end=$((SECONDS + 30))
until rebound || [ $SECONDS -ge $end ]; do
  [ "$(lan_addr 0)" = 10.77.0.60/24 ] || held=0
  sleep 0.5
done
rebound || { dorvan_log; fail "the lease was not rebound"; }
[ $held = 1 ] || fail "lan0 lost its address meanwhile"
dorvan /q >/dev/null

# In order: request unanswered, INIT again, bound; the renewal unanswered,
# REBINDING, bound again. The lease never expired.
log=$(log_text | grep -E '^lan0 : (Sending|[A-Z]+ state|Lease expired)|timed out' \
  | sed -E 's/\(xid [0-9a-f]+\)/(xid)/')
expected=$(printf '%s\n' \
  "lan0 : INIT state" \
  "lan0 : Sending DHCPDISCOVER(xid) message to 255.255.255.255..." \
  "lan0 : Sending DHCPREQUEST(xid) message to 255.255.255.255..." \
  "select() 5 seconds timed out" \
  "lan0 : Sending DHCPDISCOVER(xid) message to 255.255.255.255..." \
  "lan0 : Sending DHCPREQUEST(xid) message to 255.255.255.255..." \
  "lan0 : BOUND state" \
  "lan0 : RENEWING state" \
  "lan0 : Sending DHCPREQUEST(xid) message to 10.77.0.1..." \
  "select() 5 seconds timed out" \
  "lan0 : REBINDING state" \
  "lan0 : Sending DHCPREQUEST(xid) message to 255.255.255.255..." \
  "lan0 : BOUND state")
[ "$log" = "$expected" ] || fail "log:
$log"
[ "$(grep -c '^3 ' "$SANDBOX_DIR/server.out")" = 4 ] || fail "server saw: $(cat "$SANDBOX_DIR/server.out")"
echo PASS
