#!/usr/bin/env bash
# A flood of junk replies on the link (DHCPOFFERs for another client) while
# lan0 asks for a lease from dnsmasq on the same link: 5000 a second (75000
# in one exchange's 15 seconds), then as fast as the sender can, faster than
# the daemon reads them. Each time the lease still comes, no exchange loses
# the server's reply, and the log stays small: each exchange gives its
# first 16 rejected replies their own line and counts the rest on one line
# at its end.
source "$(dirname "$0")/../lib/sandbox.sh"

sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"
rx() { in_client cat /sys/class/net/lan0/statistics/rx_packets; }

flood_case() {
  local rate=$1 flooder before out log
  rm -f "$SANDBOX_DIR/ready"
  # Not through in_server: $! must be the sender itself, not a subshell, for
  # the flood to stop when it is told to.
  ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/flood_sender.py" srv0 "$SANDBOX_DIR/ready" "$rate" \
    >"$SANDBOX_DIR/flood.out" 2>&1 &
  flooder=$!
  sandbox_bg_pid $flooder
  wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "rate $rate: flood did not start: $(cat "$SANDBOX_DIR/flood.out")"
  before=$(rx)
  wait_for 10 eval '[ $(( $(rx) - before )) -gt 10000 ]' || fail "rate $rate: no flood on lan0"
  log_mark

  local start=$SECONDS
  out=$(dorvan /req lan0 /wait 60 2>&1)
  echo "rate $rate: lan0 after $((SECONDS - start)) s: $out"
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" \
    || { log_since_mark | grep -v "44332211\|Waiting" | tail -40; fail "rate $rate: lan0: $out"; }
  [[ $(lan_addr 0) =~ ^10\.77\.0\.([5-9][0-9])/24$ ]] || fail "rate $rate: lan0 holds '$(lan_addr 0)'"

  # Still flooding: a release and a new request are served as well.
  dorvan /rel lan0 >/dev/null 2>&1
  out=$(dorvan /req lan0 /wait 60 2>&1)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" \
    || { log_since_mark | grep -v "44332211\|Waiting" | tail -40; fail "rate $rate: lan0 again: $out"; }
  kill -TERM $flooder
  wait $flooder
  grep -q "^sent [0-9]" "$SANDBOX_DIR/flood.out" || fail "rate $rate: the flood did not stop: $(cat "$SANDBOX_DIR/flood.out")"
  echo "rate $rate: $(cat "$SANDBOX_DIR/flood.out"); junk frames received on lan0: $(( $(rx) - before ))"
  dorvan /rel lan0 >/dev/null 2>&1

  # Per exchange (from its sending line to the next one): at most 16 Ooops
  # lines of their own, and past them the one line with the count.
  log=$(log_since_mark)
  echo "rate $rate: log $(wc -l <<<"$log") lines, $(wc -c <<<"$log") bytes"
  awk '
    /^lan0 : Sending / { check(); own = 0; counted = 0; next }
    /^lan0 : Ooops, received [0-9]+ more replies not logged one by one\. Ignore\.$/ { counted++; next }
    /^lan0 : Ooops, received DHCPOFFER\(xid 44332211\) for 02:00:5e:10:0a:0b from 10\.77\.0\.1\. Ignore\.$/ {
      if (counted) { print "an Ooops line after the count"; bad = 1 } own++; next }
    /Ooops/ { print "unexpected: " $0; bad = 1 }
    function check() {
      if (own > 16 || counted > 1 || (counted && own != 16)) { print "exchange with " own " lines and " counted " counts"; bad = 1 }
    }
    END { check(); exit bad }' <<<"$log" || fail "rate $rate: log not bounded:
$(head -c 20000 <<<"$log")"
  grep -qE '^lan0 : Ooops, received [1-9][0-9]* more replies not logged one by one\. Ignore\.$' <<<"$log" \
    || fail "rate $rate: no exchange counted the rest of the flood: $(head -c 20000 <<<"$log")"
  # The server answers each message at once: whatever the flood's pace, no
  # exchange may lose its reply and wait in vain.
  ! grep -E 'timed out|^lan0 : No DHCP' <<<"$log" || fail "rate $rate: a reply was lost in the flood"
}

flood_case 5000
flood_case 0
dorvan /q >/dev/null
echo PASS
