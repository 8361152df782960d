#!/usr/bin/env bash
# What an administrator sees of a lease, with the daemon run as the unit
# runs it (in the foreground, NOTIFY_SOCKET set): the lease file beside the
# resolver file and the status line sent to the service manager, after a
# lease from kea (20 seconds), its renewal, a release, a new lease and a
# quit. A lease file left by an earlier daemon is removed at the start.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0
sandbox_link 1   # nobody answers on it
sandbox_kea 0 20 || fail "kea did not start"

ETC_DIR=$SANDBOX_DIR/etc
LEASE=$ETC_DIR/lan0.lease
mkdir -p "$ETC_DIR"
echo "ADDRESS=10.9.9.9" >"$ETC_DIR/lan5.lease"

sandbox_notify_socket

(cd "$SANDBOX_DIR" && ETC="$ETC_DIR" NOTIFY_SOCKET="$NOTIFY" in_client "$DORVAN" "I'm_daemon") &
daemon=$!
sandbox_bg_pid $daemon
wait_for 30 grep -qx "READY=1" "$SANDBOX_DIR/notify.out" || fail "no READY=1"
last_status() { grep '^STATUS=' "$SANDBOX_DIR/notify.out" | tail -1 | cut -c8-; }
expect_eq "status at the start" "no interfaces" "$(last_status)"
[ ! -e "$ETC_DIR/lan5.lease" ] || fail "an earlier daemon's lease file is left"

lease_value() { (. "$LEASE" && eval "printf %s \"\$$1\""); }
# The status shows wall-clock times of the lease clock, converted apart
# from the lease file's: they may differ by a second.
clock_of() { # EPOCH: the clock times it may be shown as
  local t
  for t in $(($1 - 1)) "$1" $(($1 + 1)); do date -d "@$t" +%H:%M:%S; done | paste -sd'|'
}

run_frontend /req lan0 /wait 30
expect_eq "request" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
address=$(lan_addr 0 | cut -d/ -f1)
[[ $address =~ ^10\.77\.0\. ]] || fail "lan0 holds '$address'"
expect_eq "lease file's mode" "644" "$(stat -c %a "$LEASE")"
expect_eq "lease file's address" "$address" "$(lease_value ADDRESS)"
expect_eq "lease file's lines" "MASK=255.255.255.0
ROUTERS='10.77.0.1'
DNS='10.77.0.1'
DOMAIN='kea0.example'
SERVER=10.77.0.1" "$(sed -n 2,6p "$LEASE")"
obtained=$(lease_value OBTAINED)
now=$(date +%s)
[ "$obtained" -le "$now" ] && [ "$obtained" -ge $((now - 10)) ] || fail "obtained $obtained, now $now"
expect_eq "T1, T2, expiry after the lease's start" "10 17 20" \
  "$(($(lease_value T1) - obtained)) $(($(lease_value T2) - obtained)) $(($(lease_value EXPIRY) - obtained))"
last_status | grep -qxE "lan0 BOUND $address renew at ($(clock_of "$(lease_value T1)"))" \
  || fail "status after the lease: $(last_status), T1 $(lease_value T1)"

# lan1 waits for a lease that never comes.
run_frontend /req lan1
wait_for 10 eval 'last_status | grep -qE "^lan0 BOUND $address renew at [0-9:]+; lan1 INIT waiting since [0-9:]+$"' \
  || fail "status with lan1 waiting: $(last_status)"

# The renewal at T1: RENEWING until T2, then BOUND with the new times.
renewed() { [ "$(lease_value OBTAINED)" -gt "$obtained" ]; }
wait_for 20 renewed || fail "lease file not renewed: $(cat "$LEASE")"
grep -qE "^STATUS=lan0 RENEWING $address rebind at ($(clock_of $((obtained + 17)))); lan1 INIT" \
  "$SANDBOX_DIR/notify.out" || fail "no RENEWING status: $(grep STATUS "$SANDBOX_DIR/notify.out")"
wait_for 5 eval 'last_status | grep -qE "^lan0 BOUND $address renew at ($(clock_of "$(lease_value T1)")); lan1 INIT"' \
  || fail "status after the renewal: $(last_status)"

# A release removes the file and the interface from the status.
run_frontend /rel lan0
expect_eq "release" "Released IP address for interface lan0 successfully" "$(tail -1 <<<"$OUT")"
[ ! -e "$LEASE" ] || fail "lease file left after the release"
wait_for 5 eval 'last_status | grep -qE "^lan1 INIT waiting since [0-9:]+$"' || fail "status after the release: $(last_status)"

# A new lease, then a quit: the address stays, the file goes, and no
# interface is left in the status.
run_frontend /req lan0 /wait 30
[ -e "$LEASE" ] || fail "no lease file after the second request"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait "$daemon"
[ ! -e "$LEASE" ] || fail "lease file left after the quit"
[ -n "$(lan_addr 0)" ] || fail "the quit removed the address"
expect_eq "status after the quit" "no interfaces" "$(last_status)"
echo PASS
