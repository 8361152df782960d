#!/usr/bin/env bash
# A front end that is slow between its daemon check and its request: its
# terminal holds its output (Ctrl-S) right after the check, which gave it
# the pipe's turn. Alone it keeps its turn; with another front end waiting
# it gives the turn up, the other is served, and it takes a new turn when
# the terminal lets it go on. Either way it gets its answer, never a pipe
# error from a healthy daemon.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
HELD_TERMINAL="$(cd "$(dirname "$0")" && pwd)/held_terminal.py"

run_frontend /rel lan9
expect_eq "daemon started" 1 "$(daemon_count)"

# Starts /rel lan9 on a held terminal; $HELD_PID is the front end.
start_held() {
  coproc HELD { in_client python3 "$HELD_TERMINAL" "$DORVAN" /rel lan9; }
  read -r HELD_PID <&"${HELD[0]}" || fail "the held front end did not start"
}
# Its connection to the pipe, made by its daemon check.
in_queue() { in_client ss -xp 2>/dev/null | grep '^u_seq' | grep -q "pid=$HELD_PID,"; }
# Lets it go on; its output.
release_held() {
  local out
  echo go >&"${HELD[1]}"
  out=$(cat <&"${HELD[0]}")
  wait "$HELD_PID" 2>/dev/null
  echo "$out"
}

for others in alone behind; do
  start_held
  wait_for 60 in_queue || fail "$others: the held front end made no daemon check"
  if [ $others = behind ]; then
    # The held one took the turn first; this one is served once it gives
    # the turn up.
    run_frontend /rel lan9
    expect_eq "$others: the front end behind the held one" "Invalid interface lan9" "$ERR"
  else
    sleep 3  # longer than a front end may keep others waiting
  fi
  expect_eq "$others: the held front end" "$BANNER
Invalid interface lan9
exit 0" "$(release_held)"
done

expect_eq "the same daemon throughout" 1 "$(daemon_count)"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
echo PASS
