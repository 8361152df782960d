#!/usr/bin/env bash
# Peers that do not follow the transaction: one that takes its turn and
# sends nothing, one that sends less or more than a whole message. The
# daemon drops them after a short time and serves the front ends behind
# them; an unknown command code is answered ST_BAD_COMMAND with the other
# fields as they came.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init

run_frontend /rel lan9
expect_eq "daemon started" 1 "$(daemon_count)"

# A peer that stalls for 30 s, with three front ends queued behind it.
in_client python3 "$PIPE_PEER" stall 30 >"$SANDBOX_DIR/stall.out" &
staller=$!
sandbox_bg_pid $staller
wait_for 60 grep -qs connected "$SANDBOX_DIR/stall.out" || fail "the stalling peer did not connect"
pids=()
for i in 1 2 3; do
  (timeout 10 ip netns exec "$CLIENT_NS" "$DORVAN" /rel lan9 >"$SANDBOX_DIR/q$i.out" 2>&1; echo $? >"$SANDBOX_DIR/q$i.rc") &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
for i in 1 2 3; do
  expect_eq "front end $i behind the stalled peer: exit code" 0 "$(cat "$SANDBOX_DIR/q$i.rc")"
  grep -qx "Invalid interface lan9" "$SANDBOX_DIR/q$i.out" || fail "front end $i: $(cat "$SANDBOX_DIR/q$i.out")"
done
wait_for 5 grep -q closed "$SANDBOX_DIR/stall.out" || fail "the stalled peer was not dropped: $(cat "$SANDBOX_DIR/stall.out")"

# Short, long and empty messages are dropped unanswered.
for hex in 0100000000000000 "01000000000000000000000000000000aabbccdd" ""; do
  out=$(in_client timeout 10 python3 "$PIPE_PEER" send "$hex")
  expect_eq "a message of $(( ${#hex} / 2 )) bytes" closed "$out"
done

# An unknown command: ST_BAD_COMMAND, the other fields unchanged.
out=$(in_client timeout 10 python3 "$PIPE_PEER" send e803000005000000010000001e000000)
expect_eq "command 1000" 0100000005000000010000001e000000 "$out"
out=$(in_client timeout 10 python3 "$PIPE_PEER" send 0100000007000000000000000a000000)
expect_eq "CMD_NOP" 0000000007000000000000000a000000 "$out"

run_frontend /q
expect_eq "quit after the misbehaving peers" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
