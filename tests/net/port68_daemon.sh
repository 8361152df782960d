#!/usr/bin/env bash
# Another program holds UDP port 68 without letting others bind it: the
# daemon logs the failed bind and the program that holds the port, and ends
# with 1 after its start signal, and the front end that started it reports
# the pipe error at once instead of waiting. Once the port is free the next
# front end starts a daemon that works, and shares the port with programs
# that share it (SO_REUSEADDR), and only with those.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
ip netns exec "$CLIENT_NS" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 68))
open(sys.argv[1], "w").close()
time.sleep(120)' "$SANDBOX_DIR/holding" &
holder=$!
sandbox_bg_pid $holder
wait_for 10 test -e "$SANDBOX_DIR/holding" || fail "could not hold port 68"

FAILED_START="----- dorvan daemon started -----
bind() failed : Address already in use
UDP port 68 is held by python3 (pid $holder), which does not let others bind it
DHCPSocks() failed!!!"
log_lines() { log_text; }

# The daemon on its own: nothing on its standard error.
(cd "$SANDBOX_DIR" && timeout 20 ip netns exec "$CLIENT_NS" "$DORVAN" "I'm_daemon" 2>"$SANDBOX_DIR/daemon.err")
expect_eq "daemon's exit code with port 68 taken" 1 "$?"
expect_eq "daemon's log" "$FAILED_START" "$(log_lines)"
expect_eq "daemon's standard error" "" "$(cat "$SANDBOX_DIR/daemon.err")"
check "no pipe after the failed start" pipe_gone

# The daemon as the unit runs it, its standard error the journal's stream:
# the journal learns why it ended, each line with its priority.
: >"$SANDBOX_DIR/dorvan.log"
: >"$SANDBOX_DIR/journal"
stream=$(stat -c '%d:%i' "$SANDBOX_DIR/journal")
(cd "$SANDBOX_DIR" && JOURNAL_STREAM=$stream timeout 20 ip netns exec "$CLIENT_NS" "$DORVAN" "I'm_daemon" \
  2>>"$SANDBOX_DIR/journal")
expect_eq "unit's daemon: exit code with port 68 taken" 1 "$?"
expect_eq "unit's daemon: journal" "<5>----- dorvan daemon started -----
<3>bind() failed : Address already in use
<3>UDP port 68 is held by python3 (pid $holder), which does not let others bind it
<3>DHCPSocks() failed!!!" "$(cat "$SANDBOX_DIR/journal")"
expect_eq "unit's daemon: log" "$FAILED_START" "$(log_lines)"

# Front ends that start it.
PIPE_ERROR="Pipe error occured!!! rc = 2. Maybe dorvan daemon quitted"
started_and_failed() { # COMMAND OUTPUT ERRORS
  : >"$SANDBOX_DIR/dorvan.log"
  run_frontend $1
  expect_eq "$1: exit code" 0 "$RC"
  expect_eq "$1: output" "$2" "$OUT"
  expect_eq "$1: errors" "$3" "$ERR"
  expect_eq "$1: daemon's log" "$FAILED_START" "$(log_lines)"
  wait_for 5 no_daemon || fail "$1: a daemon is left"
}
started_and_failed "/req lan0 /wait 30" "$BANNER" "$PIPE_ERROR"
started_and_failed "/rel lan0" "$BANNER" "$PIPE_ERROR"
started_and_failed "/q" "$BANNER
Please wait to quit daemon..." "Failed to terminate daemon!!!, rc = 2"

# The port is free again.
kill $holder
wait $holder 2>/dev/null
run_frontend /req lan0 /wait 30
expect_eq "request with port 68 free" "$BANNER
Configured IP address for interface lan0 successfully." "$OUT"
# The daemon holds the port now: a program that shares it binds it too, one
# that does not is refused.
binds() { # REUSE
  ip netns exec "$CLIENT_NS" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, int(sys.argv[1]))
s.bind(("0.0.0.0", 68))' "$1" 2>/dev/null
}
check "a sharing program cannot bind port 68 beside the daemon" binds 1
binds 0 && fail "a program that does not share port 68 bound it beside the daemon"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 10 no_daemon || fail "daemon still running"
echo PASS
