#!/usr/bin/env bash
# The first front end starts the daemon (detached, no terminal, null
# streams, the front end's directory and environment), the next one finds
# it running, /q ends it and its pipe; /q without a daemon starts one and
# ends it; a front end started by a bare name through PATH or by a
# relative path starts the same program.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init

check "no daemon at first" no_daemon
check "no pipe at first" pipe_gone

# The first front end.
export DORVAN_TEST_MARKER=start-$$
run_frontend /rel lan9
expect_eq "first front end's exit code" 0 "$RC"
expect_eq "first front end's output" "$BANNER" "$OUT"
expect_eq "first front end's errors" "Invalid interface lan9" "$ERR"
expect_eq "daemons after the first front end" 1 "$(daemon_count)"
check "pipe exists" pipe_exists
pid=$(daemon_pids)

# How the daemon runs.
expect_eq "daemon's directory" "$SANDBOX_DIR" "$(readlink /proc/$pid/cwd)"
for fd in 0 1 2; do
  expect_eq "daemon's fd $fd" /dev/null "$(readlink /proc/$pid/fd/$fd)"
done
stat=$(sed 's/.*) //' /proc/$pid/stat)
expect_eq "daemon's controlling terminal" 0 "$(cut -d' ' -f5 <<<"$stat")"
sid=$(cut -d' ' -f4 <<<"$stat")
[ "$sid" != "$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)" ] || fail "daemon is in the test's session"
[ "$sid" != "$pid" ] || fail "daemon leads its session (it could take a terminal)"
tr '\0' '\n' </proc/$pid/environ | grep -qx "DORVAN_TEST_MARKER=start-$$" || fail "daemon lost the environment"
expect_eq "daemon's program" "$(readlink -f "$DORVAN")" "$(readlink /proc/$pid/exe)"
grep -q -- "----- dorvan daemon started -----" "$SANDBOX_DIR/dorvan.log" || fail "no log in the front end's directory"

# The second front end finds it running.
run_frontend /req lan5
expect_eq "second front end's exit code" 0 "$RC"
expect_eq "second front end's errors" "Invalid interface lan5" "$ERR"
expect_eq "daemon after the second front end" "$pid" "$(daemon_pids)"

# A second daemon, as the unit starts one (its standard error the
# journal's stream), ends at once and says in the journal why and what to
# do; the first one goes on.
: >"$SANDBOX_DIR/journal"
stream=$(stat -c '%d:%i' "$SANDBOX_DIR/journal")
(cd "$SANDBOX_DIR" && JOURNAL_STREAM=$stream timeout 20 ip netns exec "$CLIENT_NS" "$DORVAN" "I'm_daemon" 2>>"$SANDBOX_DIR/journal")
expect_eq "second daemon's exit code" 1 "$?"
expect_eq "second daemon's journal" "<5>----- dorvan daemon started -----
<3>DosCreateNPipe() failed : rc = 231
<3>Another dorvan daemon serves the control pipe: end it with dorvan /q, then start this one again." \
  "$(cat "$SANDBOX_DIR/journal")"
expect_eq "daemon after the second daemon" "$pid" "$(daemon_pids)"

# /q ends it, and the pipe with it.
run_frontend /q
expect_eq "quit's exit code" 0 "$RC"
expect_eq "quit's output" "$BANNER
Please wait to quit daemon...
Terminated daemon successfully." "$OUT"
expect_eq "quit's errors" "" "$ERR"
wait_for 5 no_daemon || fail "daemon still running after /q"
check "pipe gone after /q" pipe_gone

# /q with no daemon: started, then told to quit.
run_frontend /q
expect_eq "quit without daemon" "$BANNER
Please wait to quit daemon...
Terminated daemon successfully." "$OUT"
expect_eq "quit without daemon: errors" "" "$ERR"
wait_for 5 no_daemon || fail "daemon still running after the second /q"

# An empty command line still starts the daemon, then shows the usage.
run_frontend
expect_eq "no arguments: exit code" 1 "$RC"
expect_eq "no arguments: output" "$BANNER" "$OUT"
grep -q "^Usage: dorvan /req interface" <<<"$ERR" || fail "no usage text: $ERR"
expect_eq "no arguments: daemons" 1 "$(daemon_count)"
run_frontend /q
wait_for 5 no_daemon || fail "daemon still running"

# Started by a bare name through PATH, and by a relative path.
mkdir -p "$SANDBOX_DIR/bin"
cp "$DORVAN" "$SANDBOX_DIR/bin/dorvan"
[ -e "$DORVAN_BUILD/ifconfig.exe" ] && cp "$DORVAN_BUILD/ifconfig.exe" "$SANDBOX_DIR/bin/"
out=$(cd "$SANDBOX_DIR" && PATH="$SANDBOX_DIR/bin:$PATH" in_client dorvan /rel lan9 2>&1)
grep -qx "Invalid interface lan9" <<<"$out" || fail "bare name: $out"
expect_eq "bare name's daemon" "$SANDBOX_DIR/bin/dorvan" "$(readlink /proc/$(daemon_pids)/exe)"
(cd "$SANDBOX_DIR" && in_client bin/dorvan /q >/dev/null 2>&1)
wait_for 5 no_daemon || fail "daemon still running"
out=$(cd "$SANDBOX_DIR/bin" && in_client ./dorvan /rel lan9 2>&1)
grep -qx "Invalid interface lan9" <<<"$out" || fail "relative path: $out"
expect_eq "relative path's daemon" "$SANDBOX_DIR/bin/dorvan" "$(readlink /proc/$(daemon_pids)/exe)"
expect_eq "relative path's daemon's directory" "$SANDBOX_DIR/bin" "$(readlink /proc/$(daemon_pids)/cwd)"
(cd "$SANDBOX_DIR" && in_client bin/dorvan /q >/dev/null 2>&1)
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
