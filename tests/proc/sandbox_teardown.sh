#!/usr/bin/env bash
# The sandbox's teardown itself. A sandbox test that fails halfway under
# set -e, one interrupted with Ctrl-C (SIGINT to its process group, as a
# terminal sends it), and one whose background processes have all ended
# (reaped or not) before it ends: each keeps its exit status, and
# afterwards none of its namespaces, processes (also the daemon it
# started) or its directory is left.
set -u
LIB="$(cd "$(dirname "$0")/../lib" && pwd)"
WORK="$(mktemp -d /tmp/dorvan-teardown.XXXXXX)"
# Should a check fail, what a child left is removed all the same.
cleanup() {
  local record pid
  for record in "$WORK"/*.id; do
    [ -e "$record" ] || continue
    for pid in $(cat "${record%.id}.pids" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "dvc$(cat "$record")" 2>/dev/null
    ip netns del "dvs$(cat "$record")" 2>/dev/null
    rm -rf "$(cat "${record%.id}.dir" 2>/dev/null)"
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -n "${KEEP_WORK:-}" ] && trap - EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Running: there, and not a zombie that its parent has yet to reap.
running() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${state#Z}" = "$state" ]; }

cat >"$WORK/child.sh" <<'CHILD'
# A sandbox test: a client and a server namespace, dnsmasq, a process of
# its own in the background and the daemon; then it ends as $2 says.
source "$1/sandbox.sh"
source "$1/control.sh"
set -e
kind=$2 record=$3
echo "$SANDBOX_ID" >"$record.id"
echo "$SANDBOX_DIR" >"$record.dir"
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
cat "$SANDBOX_DIR/dnsmasq0.pid" >>"$record.pids"
sleep 1000 &
sandbox_bg_pid $!
echo $! >>"$record.pids"
run_frontend /rel lan0   # starts the daemon
daemon_pids >>"$record.pids"
[ "$(daemon_count)" = 1 ]
case $kind in
  fails)
    false ;;   # set -e ends the test here
  interrupted)
    touch "$record.ready"
    while :; do sleep 0.1; done ;;
  ended)
    # Every process we registered ends before the teardown: one reaped,
    # one not yet, dnsmasq killed and the daemon told to quit.
    kill "$(sed -n 2p "$record.pids")"
    sleep 0.1 &
    sandbox_bg_pid $!
    wait $!
    kill "$(cat "$SANDBOX_DIR/dnsmasq0.pid")"
    run_frontend /q
    wait_for 10 no_daemon
    echo PASS ;;
esac
CHILD

# Runs the child as KIND; checks its exit status and that nothing is left.
check_case() { # KIND EXPECTED_STATUS
  local kind=$1 expected=$2 record="$WORK/$1" status pid
  if [ "$kind" = interrupted ]; then
    # A process group of its own, as a terminal's foreground job has (and
    # without job control a background job would ignore SIGINT).
    set -m
    bash "$WORK/child.sh" "$LIB" "$kind" "$record" >"$record.out" 2>&1 &
    pid=$!
    set +m
    for _ in $(seq 300); do [ -e "$record.ready" ] && break; sleep 0.1; done
    [ -e "$record.ready" ] || fail "$kind: the child did not get ready: $(cat "$record.out")"
    kill -INT -- "-$pid"
    wait "$pid"
  else
    bash "$WORK/child.sh" "$LIB" "$kind" "$record" >"$record.out" 2>&1
  fi
  status=$?
  [ "$status" = "$expected" ] || fail "$kind: exit status $status, expected $expected: $(cat "$record.out")"
  local id
  id=$(cat "$record.id")
  [ "$(wc -l <"$record.pids")" -ge 3 ] || fail "$kind: the child did not record its processes"
  ! ip netns list | grep -qE "^dv[cs]$id( |\$)" || fail "$kind: namespaces left: $(ip netns list | grep "$id")"
  for pid in $(cat "$record.pids"); do
    running "$pid" && fail "$kind: process $pid left: $(ps -o args= -p "$pid")"
  done
  [ ! -e "$(cat "$record.dir")" ] || fail "$kind: directory $(cat "$record.dir") left"
  echo "$kind: status $status, nothing left"
}
check_case fails 1
check_case interrupted 130
check_case ended 0
echo PASS
