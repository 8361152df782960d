#!/usr/bin/env bash
# Several interfaces: lan2 has no server and is requested first; lan0 and
# lan1 still get their leases while lan2's thread keeps trying (each of
# its attempts holds the shared mutex for 5 seconds); /q ends all three.
source "$(dirname "$0")/../lib/sandbox.sh"
sandbox_init
for n in 0 1 2; do sandbox_link $n; done
sandbox_dnsmasq 0 --no-ping
sandbox_dnsmasq 1 --no-ping

start=$SECONDS
out=$(dorvan /req lan2 2>&1)
grep -q "Configuring IP address for interface lan2 is progressing..." <<<"$out" || fail "lan2: $out"
dorvan /req lan0 >/dev/null 2>&1
dorvan /req lan1 >/dev/null 2>&1
both() { [ -n "$(lan_addr 0)" ] && [ -n "$(lan_addr 1)" ]; }
# 15 s; a sanitizer build runs several times slower, and a DISCOVER lost
# right after its interface was put back up costs one 5-second wait more.
limit=15
case $DORVAN_BUILD in *-tsan | *-asan) limit=30 ;; esac
wait_for $limit both || { dorvan_log; fail "lan0 and lan1 not configured within $limit s"; }
echo "lan0 and lan1 configured after $((SECONDS - start)) s"
in_client ip route | grep -q 'default via 10.77.0.1' || fail "no route through lan0's router"
out=$(dorvan /rel lan2 2>&1)
grep -q "is still progressing" <<<"$out" || fail "release of lan2 while configuring: $out"

out=$(dorvan /q 2>&1)
grep -qx "Terminated daemon successfully." <<<"$out" || fail "quit: $out"
wait_for 10 pipe_gone || fail "pipe still exists"
daemon_gone() { [ -z "$(ip netns pids "$CLIENT_NS")" ]; }
wait_for 5 daemon_gone || fail "daemon still running"
echo PASS
