#!/usr/bin/env bash
# The resolver file's directory missing or read-only: the daemon logs
# "RESOLV2(<path>) open failed!!!"; a file that cannot be written whole (a
# full disk) or put in place (a directory named RESOLV2) is logged the same
# way, naming the step that failed. The lease still applies (address, mask,
# default route), an existing file stays as it was, and once the directory
# can be written the next lease writes it. A daemon killed while it applies
# a lease leaves the file as it was or as it was to become, whole.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
command -v nsenter >/dev/null && command -v unshare >/dev/null || { echo "SKIP: no nsenter/unshare"; exit 77; }
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping

LEASED=$'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2'
OLD=$'domain old.example\nnameserver 192.0.2.1'

# The lease is in place: address, mask, default route, BOUND in the log.
lease_applied() {
  [[ $(lan_addr 0) =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "$1: lan0 holds '$(lan_addr 0)'"
  in_client ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "$1: no default route"
  dorvan_log | grep -qF "lan0 : BOUND state" || fail "$1: no BOUND line"
}
request() {
  local out
  out=$(dorvan /req lan0 /wait 30 2>&1)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "$1: request: $out"
}
release() {
  local out
  out=$(dorvan /rel lan0 2>&1)
  grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "$1: release: $out"
}
quit() {
  local out
  out=$(dorvan /q 2>&1)
  grep -qx "Terminated daemon successfully." <<<"$out" || fail "$1: quit: $out"
  wait_for 5 no_daemon || fail "$1: the daemon did not end"
}
# Names in the directory besides RESOLV2 and the lease file beside it (a
# writer's leftovers).
others_in() { find "$1" -mindepth 1 -maxdepth 1 ! -name RESOLV2 ! -name lan0.lease -printf '%f\n'; }

# The directory does not exist: logged with the path as built, nothing made.
missing=$SANDBOX_DIR/missing
(cd "$SANDBOX_DIR" && ETC="$missing" in_client "$DORVAN" /req lan0 /wait 30) >"$SANDBOX_DIR/out" 2>&1
grep -qx "Configured IP address for interface lan0 successfully." "$SANDBOX_DIR/out" || fail "missing: $(cat "$SANDBOX_DIR/out")"
lease_applied "missing"
dorvan_log | grep -qF " RESOLV2($missing\\RESOLV2) open failed!!!" || fail "missing: no failure line:
$(dorvan_log)"
[ -e "$missing" ] && fail "missing: the directory was made"
release "missing"
request "missing, again"
quit "missing"
rm -f "$SANDBOX_DIR/dorvan.log"

# The directory read-only (a read-only bind mount in the daemon's own
# mount namespace: root cannot write it either), with a file in it.
etc=$SANDBOX_DIR/etc
mkdir -p "$etc"
printf '%s\n' "$OLD" >"$etc/RESOLV2"
ETC="$etc" in_client unshare -m --propagation private sh -c \
  'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$2" && exec "$3" /req lan0 /wait 30' \
  sh "$etc" "$SANDBOX_DIR" "$DORVAN" >"$SANDBOX_DIR/out" 2>&1
grep -qx "Configured IP address for interface lan0 successfully." "$SANDBOX_DIR/out" || fail "read-only: $(cat "$SANDBOX_DIR/out")"
DPID=$(daemon_pids)
nsenter -t "$DPID" -m -- touch "$etc/probe" 2>/dev/null && fail "read-only: root can still write the directory"
lease_applied "read-only"
dorvan_log | grep -qF " RESOLV2($etc\\RESOLV2) open failed!!!" || fail "read-only: no failure line:
$(dorvan_log)"
[ "$(cat "$etc/RESOLV2")" = "$OLD" ] || fail "read-only: the file changed"
[ -z "$(others_in "$etc")" ] || fail "read-only: left in the directory: $(others_in "$etc")"

# Writable again: the next lease writes the file.
nsenter -t "$DPID" -m -- umount "$etc"
release "writable"
request "writable"
[ "$(cat "$etc/RESOLV2")" = "$LEASED" ] || fail "writable: resolver file: $(cat "$etc/RESOLV2")"
[ -z "$(others_in "$etc")" ] || fail "writable: left in the directory: $(others_in "$etc")"
[ "$(daemon_pids)" = "$DPID" ] || fail "writable: not the same daemon"
quit "writable"

# A directory in the file's place: the new file is written, the rename
# fails; nothing is left beside it.
rm -f "$etc/RESOLV2"
mkdir "$etc/RESOLV2"
request "directory"
lease_applied "directory"
dorvan_log | grep -qF " RESOLV2($etc\\RESOLV2) rename failed!!!" || fail "directory: no failure line:
$(dorvan_log)"
[ -d "$etc/RESOLV2" ] && [ -z "$(ls -A "$etc/RESOLV2")" ] || fail "directory: RESOLV2 changed"
[ -z "$(others_in "$etc")" ] || fail "directory: left in the directory: $(others_in "$etc")"
rmdir "$etc/RESOLV2"
quit "directory"

# A full disk (a small tmpfs of the daemon's own, filled up): the new file
# is made, its write fails; the old file stays, nothing is left beside it.
full=$SANDBOX_DIR/full
mkdir -p "$full"
ETC="$full" in_client unshare -m --propagation private sh -c \
  'mount -t tmpfs -o size=16k,mode=0755 resolv "$1" && printf "%s\n" "$2" >"$1/RESOLV2" &&
   dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; cd "$3" && exec "$4" /req lan0 /wait 30' \
  sh "$full" "$OLD" "$SANDBOX_DIR" "$DORVAN" >"$SANDBOX_DIR/out" 2>&1
grep -qx "Configured IP address for interface lan0 successfully." "$SANDBOX_DIR/out" || fail "full: $(cat "$SANDBOX_DIR/out")"
DPID=$(daemon_pids)
lease_applied "full"
dorvan_log | grep -qF " RESOLV2($full\\RESOLV2) write failed!!!" || fail "full: no failure line:
$(dorvan_log)"
in_full() { nsenter -t "$DPID" -m -- "$@"; }
[ "$(in_full cat "$full/RESOLV2")" = "$OLD" ] || fail "full: the file changed: $(in_full cat "$full/RESOLV2")"
[ "$(in_full env LC_ALL=C ls "$full")" = "$(printf 'RESOLV2\nfill')" ] || fail "full: left in the directory: $(in_full ls "$full")"
quit "full"

# Killed while it applies a lease, at a moment picked by a watcher that
# polls without pause: in even rounds as soon as the daemon's new file
# appears beside RESOLV2 (during the write; if the write slips past the
# watcher, when BOUND is logged), in odd rounds a random few milliseconds
# after the configuration block is logged (the address, the routes and the
# file come next). Whatever the moment, the file is the old content or the
# lease's, whole, and the next daemon gets a lease.
KILLER='
import os, random, signal, sys, time
log, etc, before, pid, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def count(text):
    try:
        with open(log, "rb") as f:
            return f.read().count(text)
    except OSError:
        return 0
open(sys.argv[6], "w").close()  # watching
end = time.time() + 30
while time.time() < end:
    if mode == "write":
        if any(n != "RESOLV2" for n in os.listdir(etc)) or count(b"lan0 : BOUND state") > before:
            break
    elif count(b"DHCP server =") > before:
        time.sleep(random.uniform(0, 0.004))
        break
else:
    sys.exit("no moment to kill at")
os.kill(pid, signal.SIGKILL)
'
rounds=12 mid_write=0 old_kept=0
for round in $(seq $rounds); do
  printf '%s\n' "$OLD" >"$etc/RESOLV2"
  dorvan /rel lan9 >/dev/null 2>&1   # a daemon to watch, started beforehand
  pid=$(daemon_pids)
  [ -n "$pid" ] || fail "round $round: no daemon"
  if [ $((round % 2)) = 0 ]; then
    mode=write before=$(dorvan_log | grep -c "lan0 : BOUND state")
  else
    mode=block before=$(dorvan_log | grep -c "DHCP server =")
  fi
  rm -f "$SANDBOX_DIR/watching"
  /usr/bin/python3 -c "$KILLER" "$SANDBOX_DIR/dorvan.log" "$etc" "$before" "$pid" "$mode" "$SANDBOX_DIR/watching" &
  killer=$!
  wait_for 10 test -e "$SANDBOX_DIR/watching" || fail "round $round: the watcher did not start"
  dorvan /req lan0 >/dev/null 2>&1   # answered at once; the kill comes later
  wait "$killer" || fail "round $round: the watcher found no moment ($mode)"
  wait_for 5 no_daemon || fail "round $round: the daemon survived"
  content=$(cat "$etc/RESOLV2")
  [ "$content" = "$OLD" ] || [ "$content" = "$LEASED" ] || fail "round $round: the file is neither whole:
$content"
  [ "$content" = "$OLD" ] && old_kept=$((old_kept + 1))
  [ -n "$(others_in "$etc")" ] && mid_write=$((mid_write + 1))
  find "$etc" -mindepth 1 -maxdepth 1 ! -name RESOLV2 -delete
done
echo "$rounds kills: $old_kept kept the old file, $mid_write came during the write (its new file left behind)"
request "after the kills"
lease_applied "after the kills"
[ "$(cat "$etc/RESOLV2")" = "$LEASED" ] || fail "after the kills: resolver file: $(cat "$etc/RESOLV2")"
quit "after the kills"
echo PASS
