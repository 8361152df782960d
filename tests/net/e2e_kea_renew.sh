#!/usr/bin/env bash
# Renewing and rebinding against kea with a 30-second lease: the lease is
# renewed by a unicast DHCPREQUEST; with the server gone the thread goes
# through RENEWING and REBINDING to a new INIT, and binds again once the
# server is back. (The renewal's and the rebinding's 5-second waits end
# 20 and 25 seconds into the lease, before the kernel ends its address at
# 30; a shorter lease would end before the rebinding.)
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
sandbox_link 0
sandbox_kea 0 30 || fail "kea did not start"
kea_pid=${SANDBOX_PIDS[-1]}

out=$(dorvan /req lan0 /wait 30 2>&1)
grep -q "Configured IP address for interface lan0 successfully." <<<"$out" || fail "request: $out"

# Renewal at T1 (15 s): unicast to the server, then BOUND again.
renewed() { dorvan_log | grep -A3 'lan0 : RENEWING state' | grep -q 'DHCPREQUEST(xid [0-9a-f]*) message to 10.77.0.1\.\.\.' \
            && [ "$(dorvan_log | grep -c 'lan0 : BOUND state')" -ge 2 ]; }
wait_for 25 renewed || { dorvan_log; fail "no unicast renewal"; }
dorvan_log | grep -q 'Lease times = 30 seconds' || fail "lease time not logged"

# The server goes away: RENEWING, REBINDING, expiry, new DISCOVERs.
kill "$kea_pid"; wait "$kea_pid" 2>/dev/null
mark=$(dorvan_log | wc -l)
expired() { dorvan_log | tail -n +"$mark" | grep -q 'lan0 : Lease expired !!! Restart INIT state'; }
wait_for 40 expired || { dorvan_log; fail "lease never expired"; }
after=$(dorvan_log | tail -n +"$mark")
grep -q 'lan0 : REBINDING state' <<<"$after" || fail "no REBINDING"
grep -q 'DHCPREQUEST(xid [0-9a-f]*) message to 255.255.255.255' <<<"$after" || fail "no broadcast rebinding request"
rediscover() { dorvan_log | tail -n +"$mark" | sed -n '/Lease expired/,$p' | grep -q 'Sending DHCPDISCOVER'; }
wait_for 10 rediscover || fail "no DHCPDISCOVER after expiry"

# The server comes back: bound again. Meanwhile the slot stays taken, but
# a link without its lease's address is not answered as configured.
out=$(dorvan /req lan0 2>&1)
grep -q "is still progressing" <<<"$out" || fail "a link in INIT answered: $out"
sandbox_kea 0 30 || fail "kea did not restart"
mark2=$(dorvan_log | wc -l)
rebound() { dorvan_log | tail -n +"$mark2" | grep -q 'lan0 : BOUND state'; }
wait_for 30 rebound || { dorvan_log; fail "not bound again"; }
[ -n "$(lan_addr 0)" ] || fail "lan0 has no address after rebinding"
dorvan /q >/dev/null
echo PASS
