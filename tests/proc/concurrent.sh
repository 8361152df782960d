#!/usr/bin/env bash
# Front ends at the same moment: ten with no daemon running (they start it
# together; in the end exactly one daemon serves the pipe), then ten and a
# hundred more while it runs. Every one of them is served.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init

# Starts N front ends at once (/req lanK, K = i mod 10, which no namespace
# here has) and checks that each got the daemon's answer.
burst() {
  local n=$1 i pids=()
  rm -rf "$SANDBOX_DIR/burst"; mkdir -p "$SANDBOX_DIR/burst"
  for ((i = 1; i <= n; i++)); do
    (dorvan /req "lan$((i % 10))" >"$SANDBOX_DIR/burst/$i.out" 2>"$SANDBOX_DIR/burst/$i.err"
     echo $? >"$SANDBOX_DIR/burst/$i.rc") &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  # (Read with builtins: a hundred front ends' files.)
  for ((i = 1; i <= n; i++)); do
    expect_eq "front end $i of $n: exit code" 0 "$(<"$SANDBOX_DIR/burst/$i.rc")"
    expect_eq "front end $i of $n: output" "$BANNER" "$(<"$SANDBOX_DIR/burst/$i.out")"
    expect_eq "front end $i of $n: errors" "Invalid interface lan$((i % 10))" "$(<"$SANDBOX_DIR/burst/$i.err")"
  done
}

check "no daemon at first" no_daemon
burst 10
# A daemon that lost the race to create the pipe has ended.
one_daemon() { [ "$(daemon_count)" = 1 ]; }
wait_for 5 one_daemon || fail "$(daemon_count) daemons after starting together"
pid=$(daemon_pids)
burst 10
burst 100
expect_eq "the daemon after the bursts" "$pid" "$(daemon_pids)"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
