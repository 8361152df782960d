#!/usr/bin/env bash
# Replies that must not be taken: through another interface, for another
# client, of another type, of another transaction, without magic cookie, a
# DHCPNAK; each is logged once and the wait starts over. A late second offer
# is discarded by the next exchange; a DHCPREQUEST answered only by a
# DHCPNAK ends when the wait runs out.
source "$(dirname "$0")/../lib/sandbox.sh"
PROBE="$DORVAN_BUILD/dhcp_probe"
MAC=02:00:5e:00:00:0a
probe() { (cd "$SANDBOX_DIR" && in_client "$PROBE" --message "$SANDBOX_DIR/message" "$@"); }

sandbox_need_scapy
sandbox_init
sandbox_link 0
sandbox_link 1
in_client ip link set lan0 address $MAC
in_client ip addr add 10.77.1.5/24 dev lan1
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/dhcp_responder.py" $MAC "$SANDBOX_DIR/ready" \
  >"$SANDBOX_DIR/responder.out" 2>&1 &
responder=$!
sandbox_bg_pid $responder
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "responder did not start: $(cat "$SANDBOX_DIR/responder.out")"

out=$(probe discover sleep:1 request-init) || fail "probe: $out"
echo "$out"
grep -qx "discover rc=0 xid=[0-9a-f]* type=2 yiaddr=10.77.0.60 server=10.77.0.1 mask=255.255.255.0" <<<"$out" \
  || fail "the good offer was not taken"
grep -qx "request-init rc=0 xid=[0-9a-f]* type=5 yiaddr=10.77.0.60 server=10.77.0.1 mask=255.255.255.0" <<<"$out" \
  || fail "the ack was not taken"

start=$SECONDS
out=$(probe request-init) || fail "probe: $out"
echo "$out"
grep -q "^request-init rc=-1 " <<<"$out" || fail "a DHCPNAK alone must end the request with -1"
[ $((SECONDS - start)) -ge 5 ] || fail "the request did not wait out its 5 seconds"
wait "$responder" || fail "responder: $(cat "$SANDBOX_DIR/responder.out")"

log=$(log_text)
x=$(sed -n 's/^lan0 : Sending DHCPDISCOVER(xid \([0-9a-f]*\)).*/\1/p' <<<"$log")
# The responder's "another transaction" id: one more, as a native 32-bit value.
y=$(printf '%x' $(( (0x$x + 1) & 0xFFFFFFFF )))
expected=$(printf '%s\n' \
  "lan0 : Sending DHCPDISCOVER(xid $x) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Ooops, received DHCPOFFER(xid $x) from 10.77.1.1 via the interface of 10.77.1.5 not 0.0.0.0. Ignore." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Ooops, received DHCPOFFER(xid $x) for 02:00:5e:10:0a:0b from 10.77.0.254. Ignore." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Ooops, received DHCPACK(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1. Ignore." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Ooops, received DHCPOFFER(xid $y) not DHCPOFFER(xid $x) from 10.77.0.3. Ignore." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Ooops, received DHCP message type string(xid $x) not DHCPOFFER(xid $x) from 10.77.0.1. Ignore." \
  "lan0 : Waiting DHCPOFFER(xid $x)..." \
  "lan0 : Discarded 1 stale replies" \
  "lan0 : Sending DHCPREQUEST(xid $x) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPACK(xid $x)..." \
  "lan0 : Ooops, received DHCPNAK(xid $x) not DHCPACK(xid $x) from 10.77.0.1. Ignore." \
  "lan0 : Waiting DHCPACK(xid $x)..." \
  "lan0 : Sending DHCPREQUEST(xid $x) message to 255.255.255.255..." \
  "lan0 : Waiting DHCPACK(xid $x)..." \
  "lan0 : Ooops, received DHCPNAK(xid $x) not DHCPACK(xid $x) from 10.77.0.1. Ignore." \
  "lan0 : Waiting DHCPACK(xid $x)..." \
  "select() 5 seconds timed out")
[ "$log" = "$expected" ] || fail "log:
$log
expected:
$expected"
echo PASS
