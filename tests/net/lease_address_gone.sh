#!/usr/bin/env bash
# No BOUND without its address. A 30-second lease from a scripted server,
# whose renewal acknowledgements name no mask (the class mask differs),
# then another mask, then another address: the kernel's lifetime of
# lan0's address starts again after each of the first two (over 20 s
# left, where one left as it was has at most 16), and after the third it
# runs on, the host unchanged. When it runs out the daemon says so, starts
# over in INIT and gets a new lease; the status line and the lease file
# follow. Then the address is flushed by hand while no server answers:
# the same line at once, no lease file, INIT in the status line, and /req
# is told that the interface is still being configured, not that it is
# configured; with the server back, the lease comes back.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
MAC=02:00:5e:00:00:0c
LEASE=30
EXTENDED=20 # a lifetime not extended at T1 has at most LEASE/2 + 1 seconds left

sandbox_need_scapy
sandbox_init
sandbox_link 0
in_client ip link set lan0 address $MAC

start_server() {
  rm -f "$SANDBOX_DIR/ready"
  ip netns exec "$SERVER_NS" /usr/bin/python3 "$(dirname "$0")/hostile_server.py" $MAC "$SANDBOX_DIR/ready" serve \
    lease=$LEASE renew_masks=none,255.255.0.0,255.255.255.0 renew_yiaddrs=10.77.0.60,10.77.0.60,10.77.0.61 \
    >>"$SANDBOX_DIR/server.out" 2>&1 &
  server=$!
  sandbox_bg_pid $server
  wait_for 30 test -e "$SANDBOX_DIR/ready" || fail "server did not start: $(cat "$SANDBOX_DIR/server.out")"
}
start_server

# The daemon as the unit runs it, so that its status line can be read.
ETC_DIR=$SANDBOX_DIR/etc
LEASE_FILE=$ETC_DIR/lan0.lease
mkdir -p "$ETC_DIR"
sandbox_notify_socket
(cd "$SANDBOX_DIR" && ETC="$ETC_DIR" NOTIFY_SOCKET="$NOTIFY" in_client "$DORVAN" "I'm_daemon") &
sandbox_bg_pid $!
wait_for 30 grep -qx "READY=1" "$SANDBOX_DIR/notify.out" || fail "no READY=1"
statuses() { grep '^STATUS=' "$SANDBOX_DIR/notify.out" | cut -c8-; }
last_status() { statuses | tail -1; }

# lan0's address and its valid lifetime in seconds ("forever" for none).
address_and_lifetime() {
  in_client ip -4 -o addr show dev lan0 | sed -n 's/.* inet \([^ ]*\) .* valid_lft \([^ ]*\) .*/\1 \2/p' | sed 's/sec$//'
}
bound_count() { log_text | grep -c '^lan0 : BOUND state'; }
# Waits for the Nth BOUND line, then shows the address and its lifetime.
after_bound() { # N WHAT
  wait_for $((LEASE + 10)) eval '[ "$(bound_count)" -ge '"$1"' ]' || { dorvan_log; fail "$2: no BOUND"; }
  read -r ADDRESS LEFT <<<"$(address_and_lifetime)"
  echo "$2: lan0 holds $ADDRESS, valid_lft $LEFT"
}

run_frontend /req lan0 /wait 20
expect_eq "request" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
after_bound 1 "the lease"
[ "$ADDRESS" = 10.77.0.60/24 ] && [ "$LEFT" -ge $EXTENDED ] || fail "the lease: $ADDRESS $LEFT"

after_bound 2 "a renewal without a mask"
log_text | grep -qx $'\tSubnet mask = 255.0.0.0' || fail "the renewal's class mask is not in the log"
[ "$ADDRESS" = 10.77.0.60/24 ] || fail "a renewal without a mask changed the host: $ADDRESS"
[ "$LEFT" -ge $EXTENDED ] || fail "a renewal without a mask left the lifetime at $LEFT s"

after_bound 3 "a renewal with another mask"
[ "$ADDRESS" = 10.77.0.60/24 ] || fail "a renewal with another mask changed the host: $ADDRESS"
[ "$LEFT" -ge $EXTENDED ] || fail "a renewal with another mask left the lifetime at $LEFT s"
log_text | grep -q 'SIOCSIFLIFETIME' && fail "a lifetime failed: $(dorvan_log)"

# Another address: the host keeps the one it has, which is not extended.
after_bound 4 "a renewal with another address"
[ "$ADDRESS" = 10.77.0.60/24 ] || fail "a renewal with another address changed the host: $ADDRESS"
[ "$LEFT" -le $((LEASE / 2 + 1)) ] || fail "the address not renewed was extended to $LEFT s"
log_text | grep -qx 'lan0 : ioctl(SIOCSIFLIFETIME) for address 10.77.0.61 failed : Cannot assign requested address' \
  || fail "no line for the lifetime of the other address: $(dorvan_log)"

# It runs out: the line, INIT, a new lease, all within the address's end.
GONE='lan0 : IP address 10.77.0.60 is gone !!! Restart INIT state'
wait_for $((LEASE / 2 + 10)) eval 'log_text | grep -qxF "$GONE"' || { dorvan_log; fail "the address's end went unseen"; }
wait_for 20 eval '[ "$(log_text | sed -n "/is gone/,\$p" | grep -c "^lan0 : BOUND state")" -ge 1 ]' \
  || { dorvan_log; fail "no new lease after the address ran out"; }
log_text | sed -n '/is gone/,$p' | grep -E '^lan0 : (IP address|INIT|BOUND|Sending)' | sed -E 's/\(xid [0-9a-f]+\)/(xid)/' >"$SANDBOX_DIR/after"
expect_eq "after the address ran out" "$GONE
lan0 : Sending DHCPDISCOVER(xid) message to 255.255.255.255...
lan0 : Sending DHCPREQUEST(xid) message to 255.255.255.255...
lan0 : BOUND state" "$(cat "$SANDBOX_DIR/after")"
wait_for 5 eval '[ "$(lan_addr 0)" = 10.77.0.60/24 ]' || fail "the new lease's address is not set: $(lan_addr 0)"
# The status line went from the lease of the other address to INIT, then
# to the new lease; the lease file names the new lease.
statuses | grep -E '^lan0 (BOUND|INIT)' | sed -E 's/ (renew at|waiting since) .*//' | uniq | tail -3 >"$SANDBOX_DIR/st"
expect_eq "status lines" "lan0 BOUND 10.77.0.61
lan0 INIT
lan0 BOUND 10.77.0.60" "$(cat "$SANDBOX_DIR/st")"
expect_eq "lease file" "ADDRESS=10.77.0.60" "$(head -1 "$LEASE_FILE")"

# Flushed by hand while no server answers.
kill "$server"; wait "$server" 2>/dev/null
log_mark
in_client ip addr flush dev lan0
wait_for 5 eval 'log_since_mark | grep -qxF "$GONE"' || { dorvan_log; fail "the flush went unseen"; }
wait_for 5 eval 'last_status | grep -qE "^lan0 INIT waiting since [0-9:]+$"' || fail "status after the flush: $(last_status)"
[ ! -e "$LEASE_FILE" ] || fail "the lease file outlived the address: $(cat "$LEASE_FILE")"
run_frontend /req lan0 /wait 5
expect_eq "a request without the address" "$BANNER" "$OUT"
expect_eq "a request without the address" "Configuring IP address for interface lan0 is still progressing...
Please wait to finish it" "$ERR"

start_server
wait_for 30 eval 'log_since_mark | grep -qx "lan0 : BOUND state"' || { dorvan_log; fail "no lease after the flush"; }
wait_for 5 eval '[ "$(lan_addr 0)" = 10.77.0.60/24 ]' || fail "the address is not back: $(lan_addr 0)"
wait_for 5 test -e "$LEASE_FILE" || fail "no lease file after the new lease"
wait_for 5 eval 'last_status | grep -qE "^lan0 BOUND 10.77.0.60 renew at"' || fail "status: $(last_status)"
run_frontend /req lan0
expect_eq "a request with the address back" "IP adress for interface lan0 was already configured.
Release IP adress using /rel option first" "$ERR"
dorvan /q >/dev/null
echo PASS
