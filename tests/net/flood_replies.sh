#!/usr/bin/env bash
# A flood of junk replies on the link (DHCPOFFERs for another client, 5000
# a second: 75000 in one exchange's 15 seconds) while lan0 asks for a lease from dnsmasq
# on the same link: the lease still comes, and the log stays small: each
# exchange gives its first 16 rejected replies their own line and counts
# the rest on one line at its end.
source "$(dirname "$0")/../lib/sandbox.sh"

sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"
in_server /usr/bin/python3 "$(dirname "$0")/flood_sender.py" srv0 "$SANDBOX_DIR/ready" 5000 \
  >"$SANDBOX_DIR/flood.out" 2>&1 &
flooder=$!
sandbox_bg_pid $flooder
wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "flood did not start: $(cat "$SANDBOX_DIR/flood.out")"
rx() { in_client cat /sys/class/net/lan0/statistics/rx_packets; }
before=$(rx)
wait_for 10 eval '[ $(( $(rx) - before )) -gt 10000 ]' || fail "no flood on lan0"

start=$SECONDS
out=$(dorvan /req lan0 /wait 60 2>&1)
echo "lan0 after $((SECONDS - start)) s: $out"
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log | grep -v "44332211\|Waiting" | tail -40; fail "lan0: $out"; }
[[ $(lan_addr 0) =~ ^10\.77\.0\.([5-9][0-9])/24$ ]] || fail "lan0 holds '$(lan_addr 0)'"

# Still flooding: a release and a new request are served as well.
dorvan /rel lan0 >/dev/null 2>&1
out=$(dorvan /req lan0 /wait 60 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log | grep -v "44332211\|Waiting" | tail -40; fail "lan0 again: $out"; }
kill -TERM $flooder
wait $flooder
cat "$SANDBOX_DIR/flood.out"
echo "junk frames received on lan0: $(( $(rx) - before ))"
dorvan /q >/dev/null

# Per exchange (from its sending line to the next one): at most 16 Ooops
# lines of their own, and past them the one line with the count.
log=$(log_text)
echo "log: $(dorvan_log | wc -l) lines, $(dorvan_log | wc -c) bytes"
awk '
  /^lan0 : Sending / { check(); own = 0; counted = 0; next }
  /^lan0 : Ooops, received [0-9]+ more replies not logged one by one\. Ignore\.$/ { counted++; next }
  /^lan0 : Ooops, received DHCPOFFER\(xid 44332211\) for 02:00:5e:10:0a:0b from 10\.77\.0\.1\. Ignore\.$/ {
    if (counted) { print "an Ooops line after the count"; bad = 1 } own++; next }
  /Ooops/ { print "unexpected: " $0; bad = 1 }
  function check() {
    if (own > 16 || counted > 1 || (counted && own != 16)) { print "exchange with " own " lines and " counted " counts"; bad = 1 }
  }
  END { check(); exit bad }' <<<"$log" || fail "log not bounded:
$(head -c 20000 <<<"$log")"
grep -qE '^lan0 : Ooops, received [1-9][0-9]* more replies not logged one by one\. Ignore\.$' <<<"$log" \
  || fail "no exchange counted the rest of the flood: $(head -c 20000 <<<"$log")"
echo PASS
