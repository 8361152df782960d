#!/usr/bin/env bash
# The daemon against a server that sends every kind of reply that must not
# be taken before each good one: another client's, another transaction's,
# the wrong type, a DHCPNAK, no magic cookie, datagrams of 1, 10, 239, 240
# and 300 bytes, one of 2000 bytes whose type lies beyond 1472 (and the
# same in IP fragments, which the client's packet reader never takes), one
# whose option 53 runs past the end, a thousand PADs and nothing else. In INIT
# and in RENEWING each is logged on one line and the wait goes on; the good
# reply (its options after a thousand PADs) is taken.
source "$(dirname "$0")/../lib/sandbox.sh"
MAC=02:00:5e:00:00:0a

sandbox_need_scapy
sandbox_init
sandbox_link 0
in_client ip link set lan0 address $MAC
# Frames of up to 9000 bytes, so that a 2000-byte datagram arrives whole.
in_client ip link set lan0 mtu 9000
in_server ip link set srv0 mtu 9000
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" screening \
  >"$SANDBOX_DIR/server.out" 2>&1 &
server=$!
sandbox_bg_pid $server
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"

out=$(dorvan /req lan0 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
[ "$(lan_addr 0)" = 10.77.0.60/24 ] || fail "lan0 holds '$(lan_addr 0)'"
# The renewal at T1 (10 s), answered after the bad replies.
renewed() { [ "$(dorvan_log | grep -c 'lan0 : BOUND state')" -ge 2 ]; }
wait_for 30 renewed || { dorvan_log; fail "the renewal was not taken"; }
wait "$server" || fail "server: $(cat "$SANDBOX_DIR/server.out")"
dorvan /q >/dev/null
wait_for 10 pipe_gone || fail "the daemon did not end"

log=$(log_text | grep -E '^lan0 : (Sending|Waiting|Ooops|Discarded|RENEWING|BOUND)')
x=$(sed -n 's/^lan0 : Sending DHCPDISCOVER(xid \([0-9a-f]*\)).*/\1/p' <<<"$log")
y=$(sed -n 's/^lan0 : Sending DHCPREQUEST(xid \([0-9a-f]*\)) message to 10.77.0.1.*/\1/p' <<<"$log")
[ -n "$x" ] && [ -n "$y" ] || fail "no transaction ids in:
$log"
x1=$(printf '%x' $(( (0x$x + 1) & 0xFFFFFFFF )))
# The lines of one rejected reply while a KIND with id ID is awaited.
rejected() { # KIND ID TEXT
  echo "lan0 : Ooops, received $3. Ignore."
  echo "lan0 : Waiting $1(xid $2)..."
}
short() { # KIND ID: the datagrams of 1, 10, 239, 240 and 300 bytes
  rejected "$1" "$2" "DHCP message type string(xid 0) for 00:00:00:00:00:00 from 10.77.0.1"
  rejected "$1" "$2" "DHCP message type string(xid $2) for 00:00:00:00:00:00 from 10.77.0.1"
  for _ in 239 240 300; do
    rejected "$1" "$2" "DHCP message type string(xid $2) not $1(xid $2) from 10.77.0.1"
  done
}
expected=$(
  echo "lan0 : Sending DHCPDISCOVER(xid $x) message to 255.255.255.255..."
  echo "lan0 : Waiting DHCPOFFER(xid $x)..."
  rejected DHCPOFFER "$x" "DHCPOFFER(xid $x) for 02:00:5e:10:0a:0b from 10.77.0.1"
  rejected DHCPOFFER "$x" "DHCPOFFER(xid $x1) not DHCPOFFER(xid $x) from 10.77.0.1"
  rejected DHCPOFFER "$x" "DHCPACK(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1"
  rejected DHCPOFFER "$x" "DHCPNAK(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1"
  rejected DHCPOFFER "$x" "DHCP message type string(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1"
  short DHCPOFFER "$x"
  for _ in oversized past-the-end pads-only; do
    rejected DHCPOFFER "$x" "DHCP message type string(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1"
  done
  echo "lan0 : Sending DHCPREQUEST(xid $x) message to 255.255.255.255..."
  echo "lan0 : Waiting DHCPACK(xid $x)..."
  rejected DHCPACK "$x" "DHCPOFFER(xid $x) not DHCPACK(xid $x) from 10.77.0.1"
  rejected DHCPACK "$x" "DHCPNAK(xid $x) not DHCPACK(xid $x) from 10.77.0.1"
  short DHCPACK "$x"
  echo "lan0 : BOUND state"
  echo "lan0 : RENEWING state"
  echo "lan0 : Sending DHCPREQUEST(xid $y) message to 10.77.0.1..."
  echo "lan0 : Waiting DHCPACK(xid $y)..."
  short DHCPACK "$y"
  rejected DHCPACK "$y" "DHCPNAK(xid $y) not DHCPACK(xid $y) from 10.77.0.1"
  echo "lan0 : BOUND state"
)
[ "$log" = "$expected" ] || fail "log:
$log
expected:
$expected
difference:
$(diff <(echo "$expected") <(echo "$log"))"
echo PASS
