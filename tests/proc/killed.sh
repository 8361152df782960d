#!/usr/bin/env bash
# kill -9 leaves nothing that blocks or confuses the next run: a killed
# daemon is replaced by the next front end; a front end killed while it
# waited for its turn, for the start signal or on its interface's
# semaphore is forgotten. A second daemon beside a running one ends at once.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init

# A killed daemon is replaced.
run_frontend /rel lan9
expect_eq "first daemon" 1 "$(daemon_count)"
first=$(daemon_pids)
kill -9 "$first"
wait_for 5 no_daemon || fail "daemon survived kill -9"
wait_for 5 pipe_gone || fail "pipe left behind by the killed daemon"
run_frontend /rel lan9
expect_eq "front end after the kill: exit code" 0 "$RC"
expect_eq "front end after the kill: errors" "Invalid interface lan9" "$ERR"
second=$(daemon_pids)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "no new daemon after the kill"

# A second daemon beside the running one gives up at once.
set +e
(cd "$SANDBOX_DIR" && timeout 10 ip netns exec "$CLIENT_NS" "$DORVAN" "I'm_daemon")
rc=$?
expect_eq "second daemon's exit code" 1 "$rc"
expect_eq "the daemon beside it" "$second" "$(daemon_pids)"

# A front end killed while it waited for its turn.
in_client python3 "$PIPE_PEER" stall 30 >"$SANDBOX_DIR/stall.out" &
sandbox_bg_pid $!
wait_for 60 grep -qs connected "$SANDBOX_DIR/stall.out" || fail "the stalling peer did not connect"
cd "$SANDBOX_DIR"
ip netns exec "$CLIENT_NS" "$DORVAN" /rel lan9 >/dev/null 2>&1 &
queued=$!
cd - >/dev/null
is_frontend() { [ "$(readlink /proc/$1/exe)" = "$DORVAN" ]; }
wait_for 5 is_frontend "$queued" || fail "the queued front end did not start"
sleep 0.3
kill -9 "$queued"; wait "$queued" 2>/dev/null
run_frontend /rel lan9
expect_eq "front end after a killed queued one" "Invalid interface lan9" "$ERR"
run_frontend /q
wait_for 5 no_daemon || fail "daemon still running"

# A front end killed while it waited for the start signal: its program
# never signals (a script in its place).
cat >"$SANDBOX_DIR/silent" <<'SCRIPT'
#!/bin/sh
touch "$(dirname "$0")/silent.started"
exec sleep 60
SCRIPT
chmod +x "$SANDBOX_DIR/silent"
cd "$SANDBOX_DIR"
ip netns exec "$CLIENT_NS" bash -c 'exec -a "$0" "$1" /rel lan9' "$SANDBOX_DIR/silent" "$DORVAN" >/dev/null 2>&1 &
starting=$!   # ip and bash exec: this is the front end
cd - >/dev/null
wait_for 30 test -e "$SANDBOX_DIR/silent.started" || fail "the starter did not start its program"
expect_eq "the starter waits for the signal" "$DORVAN" "$(readlink /proc/$starting/exe)"
kill -9 "$starting"; wait "$starting" 2>/dev/null
run_frontend /rel lan9
expect_eq "start after a killed starter: errors" "Invalid interface lan9" "$ERR"
expect_eq "daemons after a killed starter" 1 "$(daemon_count)"
run_frontend /q
wait_for 5 no_daemon || fail "daemon still running"

# A front end killed while it waited on its interface's semaphore: a
# stand-in daemon answers every request ST_OK and never posts.
in_client python3 "$PIPE_PEER" daemon >"$SANDBOX_DIR/standin.out" &
sandbox_bg_pid $!
wait_for 60 grep -qs listening "$SANDBOX_DIR/standin.out" || fail "stand-in daemon did not start"
cd "$SANDBOX_DIR"
ip netns exec "$CLIENT_NS" "$DORVAN" /req lan0 /wait 30 >"$SANDBOX_DIR/waiter.out" 2>&1 &
waiter=$!
cd - >/dev/null
wait_for 30 grep -qx "request 2 0 0 30" "$SANDBOX_DIR/standin.out" || fail "the waiter sent no request"
sleep 0.3
expect_eq "the waiting front end waits" "$DORVAN" "$(readlink /proc/$waiter/exe)"
kill -9 "$waiter"; wait "$waiter" 2>/dev/null
run_frontend /req lan0 /wait 1
expect_eq "waiting request after a killed waiter: output" "$BANNER
Configuring IP address for interface lan0 is progressing..." "$OUT"
expect_eq "waiting request after a killed waiter: errors" "" "$ERR"
echo PASS
