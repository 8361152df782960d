#!/usr/bin/env bash
# An address ends with its lease: the kernel's lifetime of lan0's address
# is the lease's time after the lease, again after each renewal, and stays
# so after /q; once the lease has run out with the daemon gone, the kernel
# removes the address and the default route through it. A 30-second lease
# from kea, renewed after 15 seconds: a lifetime left as it was then has at
# most 16 seconds, one extended at least 20 unless the check comes 10
# seconds late.
source "$(dirname "$0")/../lib/sandbox.sh"
LEASE=30
EXTENDED=20
sandbox_init
sandbox_link 0
sandbox_kea 0 $LEASE || fail "kea did not start"

# lan0's valid and preferred lifetimes, e.g. "12sec 12sec" or "forever forever".
lifetimes() {
  in_client ip -4 -o addr show dev lan0 | sed -n 's/.* valid_lft \([^ ]*\) preferred_lft \([^ ]*\).*/\1 \2/p'
}
# Fails unless both lifetimes lie within [$1, $LEASE] seconds.
check_lifetime() {
  local when=$1 least=$2 valid preferred
  read -r valid preferred <<<"$(lifetimes)"
  echo "$when: valid_lft $valid preferred_lft $preferred"
  for t in "$valid" "$preferred"; do
    [[ $t =~ ^[0-9]+sec$ ]] && [ "${t%sec}" -ge "$least" ] && [ "${t%sec}" -le $LEASE ] \
      || fail "$when: lan0's lifetimes are '$valid $preferred', not within $least..$LEASE seconds"
  done
}

# Well over half the lease left: the lease's time was set, and not T1's
# (on a loaded host the check may come seconds after the lease).
out=$(dorvan /req lan0 /wait 20 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "request: $out"
check_lifetime "after the lease" $EXTENDED

# Renewed at half the lease: the lifetime starts again from the renewal,
# where it would otherwise have 15 seconds left.
renewed() { [ "$(dorvan_log | grep -c 'lan0 : BOUND state')" -ge 2 ]; }
wait_for $((LEASE / 2 + 10)) renewed || { dorvan_log; fail "no renewal"; }
check_lifetime "after the renewal" $EXTENDED
read -r left _ <<<"$(lifetimes)"
left=${left%sec} left_at=$SECONDS
dorvan_log | grep -q 'SIOCSIFLIFETIME' && fail "a lifetime failed: $(dorvan_log)"

# /q leaves the address and its route, but only until the lease ends: the
# lifetime runs on from where it was (one more second for the rounding of
# each reading).
dorvan /q >/dev/null
wait_for 10 pipe_gone || fail "the daemon did not quit"
quit=$(date +%s.%N)
least=$((left - (SECONDS - left_at) - 2))
check_lifetime "after /q" $((least > 1 ? least : 1))
in_client ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "no default route after /q"
no_address() { [ -z "$(lan_addr 0)" ]; }
wait_for $((LEASE + 5)) no_address || fail "lan0 still holds $(lan_addr 0) with '$(lifetimes)'"
gone=$(date +%s.%N)
echo "the address went $(echo "$gone - $quit" | bc) s after /q"
[ -z "$(in_client ip route show dev lan0)" ] || fail "routes through lan0 outlived its address: $(in_client ip route)"
echo PASS
