#!/usr/bin/env bash
# A lease thread that cannot be started (the daemon's cgroup allows no
# more tasks): the front end says so on one line, also with /wait (at
# once, not after the wait), the daemon logs it and gives the slot back,
# so the same request succeeds once threads can be made again.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"

if grep -qw pids /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  CGROUP=/sys/fs/cgroup/dorvan-test-$$
elif [ -d /sys/fs/cgroup/pids ]; then
  CGROUP=/sys/fs/cgroup/pids/dorvan-test-$$
else
  echo "SKIP: no pids cgroup controller"; exit 77
fi
mkdir "$CGROUP" || { echo "SKIP: cannot make a cgroup"; exit 77; }
cleanup() {
  sandbox_teardown
  for _ in $(seq 50); do rmdir "$CGROUP" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT

sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"

run_frontend /rel lan0   # starts the daemon
pid=$(daemon_pids)
[ -n "$pid" ] || fail "no daemon"
echo "$pid" >"$CGROUP/cgroup.procs"
cat "$CGROUP/pids.current" >"$CGROUP/pids.max"

FAILED="Failed to start configuring IP address for interface lan0!!!"
for args in "/req lan0" "/req lan0 /wait 30"; do
  start=$SECONDS
  run_frontend $args
  expect_eq "$args: exit code" 0 "$RC"
  expect_eq "$args: output" "$BANNER" "$OUT"
  expect_eq "$args: error" "$FAILED" "$ERR"
  [ $((SECONDS - start)) -lt 25 ] || fail "$args: waited for nothing"
done
[ "$(log_text | grep -cxF 'lan0 : _beginthread() failed')" = 2 ] || { dorvan_log; fail "not logged"; }

echo max >"$CGROUP/pids.max"
run_frontend /req lan0 /wait 30
expect_eq "request once threads can be made" "Configured IP address for interface lan0 successfully." \
  "$(sed -n 2p <<<"$OUT")"
[ "$(daemon_pids)" = "$pid" ] || fail "not the same daemon"
run_frontend /q
expect_eq "quit" "Terminated daemon successfully." "$(sed -n 3p <<<"$OUT")"
echo PASS
