#!/usr/bin/env bash
# The lease steps hold whatever the boot clock reads. The daemon runs in a
# time namespace whose boot clock reads 8 s (a lease in the first minute
# after boot), or 20 s before the 32-bit reading wraps; kea grants a
# 30-second lease and is then stopped. The steps fall on the schedule of a
# 30-second lease, RENEWING at +15, REBINDING at +20, expired at +25, and
# lan0 loses its address and its route. The two cases run side by side,
# each in a sandbox of its own.
#
#   boot_clock.sh            both cases
#   boot_clock.sh SECONDS    one case, with the boot clock at SECONDS
source "$(dirname "$0")/../lib/sandbox.sh"
command -v unshare >/dev/null && unshare --help | grep -q -- --boottime || { echo "SKIP: unshare without --boottime"; exit 77; }
unshare -T --boottime 0 true 2>/dev/null || { echo "SKIP: no time namespaces"; exit 77; }

[ $# -eq 0 ] && sandbox_side_by_side 8 $((4294967296 - 20))

BOOT=$1
LEASE=30
sandbox_init
sandbox_link 0
sandbox_kea 0 $LEASE || fail "kea did not start"
kea_pid=${SANDBOX_PIDS[-1]}

# The front end, and with it the daemon it starts, in a new time namespace
# whose boot clock reads BOOT now.
offset=$((BOOT - $(cut -d. -f1 /proc/uptime)))
mkdir -p "$SANDBOX_DIR/etc"
out=$(cd "$SANDBOX_DIR" && ETC="$SANDBOX_DIR/etc" in_client unshare -T --boottime $offset "$DORVAN" /req lan0 /wait 20 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || { dorvan_log; fail "request: $out"; }
kill "$kea_pid"; wait "$kea_pid" 2>/dev/null

# The daemon's lease clock is the boot clock of that namespace.
daemon=$(ip netns pids "$CLIENT_NS")
[ "$(wc -w <<<"$daemon")" = 1 ] || fail "processes in the client namespace: $daemon"
grep -qE "^boottime +$offset +0$" "/proc/$daemon/timens_offsets" || fail "the daemon's offsets: $(cat "/proc/$daemon/timens_offsets")"
clock=$(nsenter --target "$daemon" --time cut -d. -f1 /proc/uptime)
echo "the daemon's boot clock reads $clock"
[ "$clock" -ge "$BOOT" ] && [ "$clock" -le $((BOOT + 10)) ] || fail "the daemon's boot clock reads $clock"

expired() { dorvan_log | grep -q 'lan0 : Lease expired !!! Restart INIT state'; }
wait_for $((LEASE + 15)) expired || { dorvan_log; fail "the lease never expired"; }
no_address() { [ -z "$(lan_addr 0)" ]; }
wait_for 3 no_address || fail "lan0 still holds $(lan_addr 0) after the lease expired"
[ -z "$(in_client ip route show dev lan0)" ] || fail "routes through lan0 after the lease expired: $(in_client ip route)"

# The seconds from BOUND to each step, by the log's time stamps (whole
# seconds; a step's second can fall a second earlier than the lease clock's).
at() { date -d "$(dorvan_log | grep -m1 "$1" | cut -c1-19)" +%s; }
bound=$(at 'lan0 : BOUND state')
steps="RENEWING:15 REBINDING:20 expired:25"
for step in $steps; do
  name=${step%:*} due=${step#*:}
  case $name in expired) line='lan0 : Lease expired !!! Restart INIT state' ;; *) line="lan0 : $name state" ;; esac
  took=$(( $(at "$line") - bound ))
  echo "$name at +$took s (due at +$due)"
  [ "$took" -ge $((due - 1)) ] && [ "$took" -le $((due + 2)) ] || { dorvan_log; fail "$name at +$took s, not at +$due"; }
done
[ "$(dorvan_log | grep -c 'lan0 : REBINDING state')" = 1 ] || fail "REBINDING more than once"
dorvan /q >/dev/null
echo PASS
