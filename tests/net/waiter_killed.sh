#!/usr/bin/env bash
# A front end killed while it waits for its lease (/req lan0 /wait 60, no
# server answering) against the real daemon. The lease thread keeps the
# front end's semaphore until the lease comes: meanwhile every request for
# lan0 is told at once that it is still in progress, as the daemon itself
# would answer. Once the lease has come, and after a release, waiting
# requests are answered as usual again; a quit frees everything too.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0

STILL="Configuring IP address for interface lan0 is still progressing..."
BOUND="IP adress for interface lan0 was already configured.
Release IP adress using /rel option first"

# Kills a front end waiting for lan0 once the lease thread is at work.
kill_waiter() {
  (cd "$SANDBOX_DIR" && ETC="$SANDBOX_DIR/etc" exec ip netns exec "$CLIENT_NS" "$DORVAN" /req lan0 /wait 60) \
    >"$SANDBOX_DIR/waiter.out" 2>&1 &
  local waiter=$!
  wait_for 10 grep -q "lan0 : Sending DHCPDISCOVER" "$SANDBOX_DIR/dorvan.log" || fail "no lease thread for lan0"
  expect_eq "the front end waits" "$DORVAN" "$(readlink /proc/$waiter/exe)"
  kill -9 "$waiter"
  wait "$waiter" 2>/dev/null
}

run_frontend /rel lan9
kill_waiter
for i in 1 2; do
  start=$SECONDS
  run_frontend /req lan0 /wait 30
  expect_eq "waiting request $i after the killed waiter" "$STILL
Please wait to finish it" "$ERR"
  [ $((SECONDS - start)) -lt 10 ] || fail "the waiting request waited"
done
run_frontend /req lan0
expect_eq "request after the killed waiter" "$STILL
Please wait to finish it" "$ERR"
run_frontend /rel lan0
expect_eq "release after the killed waiter" "$STILL
Please wait to finish it first" "$ERR"

# The lease comes: the lease thread posts and lets the semaphore go.
sandbox_dnsmasq 0 --no-ping
has_address() { [ -n "$(lan_addr 0)" ]; }
wait_for 30 has_address || { dorvan_log; fail "no lease for lan0"; }
run_frontend /req lan0 /wait 30
expect_eq "waiting request once lan0 is configured" "$BOUND" "$ERR"
run_frontend /rel lan0
expect_eq "release" "$BANNER
Released IP address for interface lan0 successfully" "$OUT"
run_frontend /req lan0 /wait 30
expect_eq "waiting request after the release" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
run_frontend /rel lan0
expect_eq "second release" "$BANNER
Released IP address for interface lan0 successfully" "$OUT"

# A waiter killed again, then a quit: the new daemon's lease thread gets
# its own front end's semaphore.
kill $(cat "$SANDBOX_DIR/dnsmasq0.pid")
wait_for 5 sh -c "! kill -0 $(cat "$SANDBOX_DIR/dnsmasq0.pid") 2>/dev/null" || fail "dnsmasq still running"
: >"$SANDBOX_DIR/dorvan.log"
kill_waiter
run_frontend /q
expect_eq "quit with the killed waiter's lease thread" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
sandbox_dnsmasq 0 --no-ping
run_frontend /req lan0 /wait 30
expect_eq "waiting request for a new daemon" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
run_frontend /q
wait_for 10 no_daemon || fail "daemon still running"
echo PASS
