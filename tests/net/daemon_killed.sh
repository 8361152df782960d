#!/usr/bin/env bash
# kill -9 of a daemon that holds leases, in the middle of an exchange,
# with front ends waiting for their turn: those report the pipe error at
# once; the next front end starts a new daemon, nothing the old one held
# (its pipe, the semaphore a lease thread kept for a front end that gave
# up waiting, the shared mutex) blocks it, and the new daemon obtains the
# leases again, also for an interface the old one held down for its
# exchange (a hold of its own stack, which leaves the link up).
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
for n in 0 1 2 3; do sandbox_link $n; done
sandbox_dnsmasq 0 --no-ping
sandbox_dnsmasq 1 --no-ping
sandbox_dnsmasq 3            # lan2 has no server

configured() { expect_eq "$1" "$BANNER
Configured IP address for interface lan$2 successfully." "$OUT"; }

run_frontend /req lan0 /wait 20
configured "first lease of lan0" 0
run_frontend /req lan1 /wait 20
configured "first lease of lan1" 1
address0=$(lan_addr 0)
# A front end that gives up waiting for lan2: the lease thread keeps its
# semaphore and tries again and again, each try holding the shared mutex.
run_frontend /req lan2 /wait 1
expect_eq "lan2 without a server" "$BANNER
Configuring IP address for interface lan2 is progressing..." "$OUT"
old=$(daemon_pids)

# lan2's exchanges run; lan3 (up, no address) is held down by the stack
# alone during them, and its link stays up.
lan3_up() { in_client ip -o link show lan3 | grep -q '[<,]UP[,>]'; }
wait_for 20 grep -q "lan2 : Waiting DHCPOFFER" "$SANDBOX_DIR/dorvan.log" || fail "lan2's exchange did not begin"
lan3_up || fail "lan3's link was taken down for lan2's exchange"
# Three front ends wait behind peers that hold the pipe. (A Python peer's
# start may take many seconds beside a storm of front ends in a sanitizer
# build: the bound is generous, the wait ends as soon as it has queued.)
# Each silent peer holds the pipe for the daemon's 2-s limit: ten keep the
# front ends queued for about 20 s, time enough for a slow build on a busy
# host to see them all there before the kill.
in_client python3 "$PIPE_PEER" queue 10 >"$SANDBOX_DIR/queue.out" 2>&1 &
sandbox_bg_pid $!
wait_for 60 grep -qs queued "$SANDBOX_DIR/queue.out" || fail "the peers did not queue: $(cat "$SANDBOX_DIR/queue.out")"
declare -A queued
for n in 0 1 3; do
  (cd "$SANDBOX_DIR" && exec timeout 120 ip netns exec "$CLIENT_NS" "$DORVAN" /req "lan$n" /wait 30) \
    >"$SANDBOX_DIR/queued$n.out" 2>"$SANDBOX_DIR/queued$n.err" &
  queued[$n]=$!
done
# The kill comes once all three wait in the pipe's queue (a slow build on a
# busy host may take many seconds to get there: the bounds, the front ends'
# time limit above among them, only end a hang), and after the daemon check
# of each (which would rightly start a new daemon if this one were gone by
# then): a front end holds its interface's semaphore, which it makes only
# after its check.
queued_front_ends() { in_client ss -xp 2>/dev/null | grep '^u_seq' | grep '"dorvan"' | grep -vc "pid=$old,"; }
all_queued() { [ "$(queued_front_ends)" -ge 3 ]; }
holds_semaphore() { # N
  local pid
  for pid in $(ip netns pids "$CLIENT_NS"); do
    runs_command "$pid" "$DORVAN" /req "lan$1" /wait 30 || continue
    ls -l /proc/"$pid"/fd 2>/dev/null | grep -q "DORVAN$1\$" && return 0
  done
  return 1
}
past_their_check() { holds_semaphore 0 && holds_semaphore 1 && holds_semaphore 3; }
wait_for 60 all_queued || fail "the front ends did not queue: $(in_client ss -xp)"
wait_for 60 past_their_check || fail "the front ends did not get past their daemon check"
all_queued || fail "a front end left the queue before the kill: $(in_client ss -xp)"
kill -9 "$old"
for n in 0 1 3; do
  wait "${queued[$n]}"
  expect_eq "front end $n queued when the daemon died: exit code" 0 "$?"
  expect_eq "front end $n queued when the daemon died: output" "$BANNER" "$(cat "$SANDBOX_DIR/queued$n.out")"
  expect_eq "front end $n queued when the daemon died: errors" \
    "Pipe error occured!!! rc = 2. Maybe dorvan daemon quitted" "$(cat "$SANDBOX_DIR/queued$n.err")"
done
wait_for 5 no_daemon || fail "daemon survived kill -9"
wait_for 5 pipe_gone || fail "pipe left behind by the killed daemon"
expect_eq "lan0 keeps its address when the daemon dies" "$address0" "$(lan_addr 0)"

# The killed daemon left no link down; a new one serves lan3.
lan3_up || fail "lan3's link is down after the kill"
run_frontend /req lan3 /wait 30
configured "lan3 after the kill" 3
new=$(daemon_pids)
[ -n "$new" ] && [ "$new" != "$old" ] || fail "no new daemon after the kill"
expect_eq "daemons after the kill" 1 "$(daemon_count)"
# lan0 is obtained again, from the start.
run_frontend /req lan0 /wait 20
configured "lan0 after the kill" 0
expect_eq "lan0's address" "$address0" "$(lan_addr 0)"
in_client ip route | grep -q "default via 10.77.0.1 dev lan0" || fail "no default route through lan0: $(in_client ip route)"
grep -q "test0.example" "$SANDBOX_DIR/etc/RESOLV2" || fail "resolver file: $(cat "$SANDBOX_DIR/etc/RESOLV2")"
# The semaphore the old lease thread of lan2 held is gone with it.
run_frontend /req lan2 /wait 2
expect_eq "waiting request for lan2 after the kill" "$BANNER
Configuring IP address for interface lan2 is progressing..." "$OUT"
expect_eq "waiting request for lan2 after the kill: errors" "" "$ERR"
expect_eq "daemon starts in the log" 2 "$(grep -c -- '----- dorvan daemon started -----' "$SANDBOX_DIR/dorvan.log")"

run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
echo PASS
