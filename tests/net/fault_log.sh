#!/usr/bin/env bash
# The activity log while the daemon runs: deleted, moved away, made
# read-only (the file, then its directory), its directory full. The daemon
# serves every command throughout; the lines it could not write are lost,
# later ones come back whole once the file can be written again.
#
# The daemon runs in a mount namespace of its own in which its directory
# is a small tmpfs; the faults are made there (nsenter), so root's right
# to write anything is really taken away and no real disk fills up.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
command -v nsenter >/dev/null && command -v unshare >/dev/null || { echo "SKIP: no nsenter/unshare"; exit 77; }
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping

LOGDIR=$SANDBOX_DIR/logdir
LOG=$LOGDIR/dorvan.log
mkdir -p "$LOGDIR" "$SANDBOX_DIR/etc"

out=$(ETC="$SANDBOX_DIR/etc" in_client unshare -m --propagation private sh -c \
  'mount -t tmpfs -o size=32k,mode=0755 dorvan-log "$1" && cd "$1" && exec "$2" /req lan0 /wait 30' \
  sh "$LOGDIR" "$DORVAN" 2>&1)
grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "first request: $out"
DPID=$(daemon_pids)
[ -n "$DPID" ] || fail "no daemon"

in_logfs() { nsenter -t "$DPID" -m -- "$@"; }
log_text() { in_logfs cat "$LOG" 2>/dev/null; }
log_size() { in_logfs stat -c %s "$LOG" 2>/dev/null || echo 0; }
log_has() { log_text | grep -qF -- "$1"; }

# One release and one request: the daemon answers both, it is the same
# daemon, and lan0 is configured again.
cycle() {
  local out
  out=$(dorvan /rel lan0 2>&1)
  grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "$1: release: $out"
  out=$(dorvan /req lan0 /wait 30 2>&1)
  grep -qx "Configured IP address for interface lan0 successfully." <<<"$out" || fail "$1: request: $out"
  [ "$(daemon_pids)" = "$DPID" ] || fail "$1: the daemon is gone"
  [[ $(lan_addr 0) =~ ^10\.77\.0\. ]] || fail "$1: lan0 holds '$(lan_addr 0)'"
}

# Every line whole: one time stamp at its start and none inside, and the
# file ends with a line end.
STAMP='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
whole_lines() {
  local text broken
  text=$(log_text; echo .)   # the dot keeps a missing last line end visible
  text=${text%.}
  [ -z "$text" ] || [ "${text: -1}" = $'\n' ] || fail "$1: the log ends inside a line: [${text: -80}]"
  broken=$(grep -vE "^$STAMP" <<<"${text%$'\n'}")
  [ -z "$broken" ] || fail "$1: lines without their time stamp:
$broken"
  broken=$(grep -E "^$STAMP.*$STAMP" <<<"$text")
  [ -z "$broken" ] || fail "$1: lines mixed into one another:
$broken"
}
# The lines of one request came back: its start, configuration and BOUND.
request_logged() {
  local text
  text=$(log_text)
  for line in "lan0 : INIT state" "lan0 : IP configurations" "lan0 : BOUND state"; do
    grep -qF "$line" <<<"$text" || fail "$1: no line '$line' in the log"
  done
}

check "a first line" log_has "dorvan daemon started"
request_logged "start"

# Deleted: the next line makes a new file.
in_logfs rm "$LOG"
cycle "deleted"
log_has "dorvan daemon started" && fail "deleted: the old lines are back"
request_logged "deleted"
whole_lines "deleted"

# Moved away: the moved file keeps what it had, new lines go to a new file.
in_logfs mv "$LOG" "$LOGDIR/moved.log"
moved_before=$(in_logfs cat "$LOGDIR/moved.log")
cycle "moved"
[ "$(in_logfs cat "$LOGDIR/moved.log")" = "$moved_before" ] || fail "moved: the moved file was written"
request_logged "moved"
in_logfs rm "$LOGDIR/moved.log"

# The file read-only (a read-only bind mount of it: root cannot write it
# either). The lines are lost; after it is writable again new ones follow
# the old content.
in_logfs mount --bind "$LOG" "$LOG"
in_logfs mount -o remount,bind,ro "$LOG"
in_logfs sh -c 'echo probe >>"$1"' sh "$LOG" 2>/dev/null && fail "read-only file: root can still write it"
before=$(log_text)
cycle "read-only file"
[ "$(log_text)" = "$before" ] || fail "read-only file: it changed"
in_logfs umount "$LOG"
cycle "file writable again"
[ "$(log_text | head -n "$(wc -l <<<"$before")")" = "$before" ] || fail "writable again: old lines changed"
[ "$(log_text | wc -l)" -gt "$(wc -l <<<"$before")" ] || fail "writable again: no new lines"
request_logged "file writable again"
whole_lines "file writable again"

# The directory read-only, the file gone: nothing can be created.
in_logfs rm "$LOG"
in_logfs mount -o remount,ro "$LOGDIR"
in_logfs touch "$LOGDIR/probe" 2>/dev/null && fail "read-only directory: root can still create files"
cycle "read-only directory"
in_logfs test -e "$LOG" && fail "read-only directory: a log file appeared"
in_logfs mount -o remount,rw "$LOGDIR"
cycle "directory writable again"
request_logged "directory writable again"
whole_lines "directory writable again"

# The directory full: a filler file takes every free block. Lines go on
# into the log's last block until that is full too; a line that does not
# fit whole must leave nothing behind. Then space comes back.
in_logfs dd if=/dev/zero of="$LOGDIR/fill" bs=4k 2>/dev/null
in_logfs sh -c 'head -c 8192 /dev/zero >"$1"' sh "$LOGDIR/probe" 2>/dev/null && fail "full: there is room"
in_logfs rm -f "$LOGDIR/probe"
full=0
for round in $(seq 15); do
  size=$(log_size)
  cycle "full, round $round"
  if [ "$(log_size)" = "$size" ]; then full=1; break; fi
done
[ $full = 1 ] || fail "full: the log kept growing"
whole_lines "full"
in_logfs rm "$LOGDIR/fill"
size=$(log_size)
cycle "room again"
[ "$(log_size)" -gt "$size" ] || fail "room again: no new lines"
whole_lines "room again"
log_text | tail -n 20 | grep -qF "lan0 : BOUND state" || fail "room again: the request's lines are missing"

out=$(dorvan /q 2>&1)
grep -qx "Terminated daemon successfully." <<<"$out" || fail "quit: $out"
echo PASS
