#!/usr/bin/env bash
# The wall clock stepped under a daemon that holds a 60-second lease from
# kea: 2 days forward (NTP after a boot on a saved date) and a year back
# (a clock set wrong). The lease's timers do not move: no RENEWING or
# expiry before T1 (30 s), and the renewal comes at T1, not a year late.
# The log's stamps follow the stepped wall clock. Either step is thousands
# of times the lease, so a timer that followed the wall clock would renew
# or expire at once, or a year late; a longer lease would show no more.
#
# libfaketime moves the wall clock of the daemon's process alone (the
# kernel's timers never see the step); a lease taken and released on lan1
# after the step wakes every sleeping lease thread, so lan0's thread looks
# at its clock again while the wall clock is off. Both steps run side by
# side, each in a sandbox of its own.
LIBFAKETIME=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)
[ -n "$LIBFAKETIME" ] || { echo "SKIP: libfaketime missing"; exit 77; }
command -v kea-dhcp4 >/dev/null || { echo "SKIP: kea-dhcp4 missing"; exit 77; }

source "$(dirname "$0")/../lib/sandbox.sh"
[ $# = 0 ] && sandbox_side_by_side +2d -365d

STEP=$1
case $STEP in +2d) STEP_DATE="2 days" ;; -365d) STEP_DATE="365 days ago" ;; *) fail "no step $STEP" ;; esac
LEASE=60 T1=30
source "$(dirname "$0")/../lib/control.sh"
say() { echo "[$STEP] $*"; }
sandbox_init
sandbox_link 0
sandbox_link 1
sandbox_kea 0 "$LEASE" || fail "[$STEP] kea did not start"
sandbox_kea 1 "$LEASE" || fail "[$STEP] the second kea did not start"

uptime_now() { cut -d' ' -f1 /proc/uptime; }   # the host's boot-time clock
after() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

offset=$SANDBOX_DIR/wallclock
echo "+0" >"$offset"
fake() {
  (cd "$SANDBOX_DIR" && in_client env ETC="$SANDBOX_DIR/etc" LD_PRELOAD="$LIBFAKETIME" \
     ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
     FAKETIME_TIMESTAMP_FILE="$offset" FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 "$DORVAN" "$@")
}
mkdir -p "$SANDBOX_DIR/etc"

before=$(uptime_now)
out=$(fake /req lan0 /wait 30 2>&1)
bound=$(uptime_now)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "[$STEP] request: $out"
dorvan_log | grep -q "Lease times = $LEASE seconds" || { dorvan_log; fail "[$STEP] not a $LEASE-second lease"; }
pid=$(daemon_pids)
grep -q faketime "/proc/$pid/maps" || fail "[$STEP] the daemon runs without libfaketime"

echo "$STEP" >"$offset"
say "wall clock stepped $STEP at $(uptime_now) s of uptime, the lease was bound at $before..$bound"
out=$(fake /req lan1 /wait 30 2>&1)
grep -qx "Configured IP address for interface lan1 successfully." <<<"$out" || fail "[$STEP] lan1: $out"
out=$(fake /rel lan1 2>&1)
grep -qx "Released IP address for interface lan1 successfully" <<<"$out" || fail "[$STEP] lan1 release: $out"
say "lan1 bound and released by $(uptime_now) s"

# Until T1 nothing happens; then RENEWING, a unicast renewal and BOUND.
lines_of() { log_text | grep -c "^lan0 : $1" ; }
renewed() { [ "$(lines_of 'BOUND state')" -ge 2 ]; }
deadline=$(awk -v b="$bound" -v t1=$T1 'BEGIN { print b + t1 + 60 }')
renewing_seen=
until renewed; do
  [ "$(lines_of 'Lease expired')" = 0 ] || { dorvan_log; fail "[$STEP] the lease expired at $(uptime_now) s"; }
  [ "$(lines_of 'REBINDING')" = 0 ] || { dorvan_log; fail "[$STEP] REBINDING at $(uptime_now) s"; }
  if [ -z "$renewing_seen" ] && [ "$(lines_of 'RENEWING state')" != 0 ]; then
    renewing_seen=$(uptime_now)
  fi
  after "$deadline" "$(uptime_now)" || { dorvan_log; fail "[$STEP] no renewal by T1 + 60 s"; }
  sleep 0.2
done
[ -n "$renewing_seen" ] || renewing_seen=$(uptime_now)
say "RENEWING seen at $renewing_seen s, T1 due at $(awk -v b="$before" -v t1=$T1 'BEGIN { print b + t1 }')..$(awk -v b="$bound" -v t1=$T1 'BEGIN { print b + t1 }')"
# The lease clock counts whole seconds: T1 may come up to a second early.
after "$renewing_seen" "$(awk -v b="$before" -v t1=$T1 'BEGIN { print b + t1 - 1 }')" || fail "[$STEP] RENEWING before T1"
dorvan_log | grep -A3 'lan0 : RENEWING state' | grep -q 'DHCPREQUEST(xid [0-9a-f]*) message to 10.77.0.1\.\.\.' \
  || { dorvan_log; fail "[$STEP] no unicast renewal"; }

# Stamps: the lines before the step carry today's date, the renewal's the
# stepped one (the date either side of the moment read, for midnight).
today=$(dorvan_log | head -n 1 | cut -c1-10)
for line in 'lan1 : INIT state' 'lan0 : RENEWING state'; do
  stepped=$(dorvan_log | grep "$line" | cut -c1-10)
  [ "$stepped" = "$(date -d "$STEP_DATE" +%F)" ] || [ "$stepped" = "$(date -d "$STEP_DATE - 1 minute" +%F)" ] \
    || fail "[$STEP] '$line' is stamped $stepped (first line $today)"
done
say "first line stamped $today, lan1's lease and the renewal $stepped"

fake /q >/dev/null
wait_for 10 no_daemon || fail "[$STEP] the daemon did not end"
say "ok"
