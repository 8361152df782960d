#!/usr/bin/env bash
# An exchange ends 15 seconds after its message, to the millisecond: no
# server answers, but replies for another client come 4, 8, 12 and 14.8 s
# after each DHCPDISCOVER; each starts a new wait, and the last leaves
# 0.2 s to wait, not a whole second. The server sees the next DHCPDISCOVER
# 15 s after the first (plus the little the daemon needs between two
# passes), not 15.8 s; the log shows the cut-short wait.
source "$(dirname "$0")/../lib/sandbox.sh"

sandbox_need_scapy
sandbox_init
sandbox_link 0
MAC=02:00:5e:00:00:0a
in_client ip link set lan0 address $MAC
ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC \
  "$SANDBOX_DIR/ready" late 4 8 12 14.8 >"$SANDBOX_DIR/server.out" 2>&1 &
sandbox_bg_pid $!
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"

dorvan /req lan0 >/dev/null 2>&1
discovers() { grep -c '^DISCOVER ' "$SANDBOX_DIR/server.out"; }
wait_for 60 eval '[ "$(discovers)" -ge 2 ]' || { dorvan_log; fail "no second DHCPDISCOVER: $(cat "$SANDBOX_DIR/server.out")"; }
gap=$(awk '/^DISCOVER / { t[n++] = $2 } END { printf "%.3f", t[1] - t[0] }' "$SANDBOX_DIR/server.out")
echo "DHCPDISCOVERs $gap s apart"
awk -v g="$gap" 'BEGIN { exit !(g >= 14.99 && g < 15.5) }' || { dorvan_log; fail "the exchange lasted $gap s, not 15"; }

# The stray reply is refused; the wait after it is what is left of the 15 s
# (or nothing, when the reply was handled after the limit).
last=$(log_text | awk '/^lan0 : Sending DHCPDISCOVER/ { n++ } n == 1' \
  | sed -n '/^lan0 : Ooops, received DHCPOFFER(xid 44332211)/h; /^lan0 : Ooops, received DHCPOFFER(xid 44332211)/!H; ${x;p}')
[ "$(dorvan_log | awk '/lan0 : Sending DHCPDISCOVER/ { n++ } n == 1' | grep -c 'xid 44332211')" = 4 ] \
  || { dorvan_log; fail "not four stray replies in the first exchange"; }
after=$(sed -n '2,3p' <<<"$last")
grep -qE '^select\(\) 0\.[0-9]{3} seconds timed out$' <<<"$after" \
  || grep -qE '^lan0 : No DHCPOFFER\(xid [0-9a-f]+\) within 15 seconds$' <<<"$after" \
  || { dorvan_log; fail "after the stray reply: $after"; }
dorvan /q >/dev/null
echo PASS
