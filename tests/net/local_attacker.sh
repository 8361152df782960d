#!/usr/bin/env bash
# A local user (a real second user) attacks root's dorvan: a symbolic link
# or a FIFO as dorvan.log in a directory that user owns and root runs
# dorvan from; an ifconfig.exe planted on PATH or beside the program in a
# directory the user can write to; /dev/shm/dorvan-0 made by the user; a
# lock held on /run/dorvan; /run/dorvan made by the user or open to all; a
# full /run. In every case
# root's command returns, the lease comes where it can, and nothing
# outside dorvan's own files changes. The cases that need a /run or
# /dev/shm of their own run in a mount namespace of this test's own.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
command -v setpriv >/dev/null || { echo "needs setpriv"; exit 77; }
sandbox_init
sandbox_link 0
sandbox_dnsmasq 0 --no-ping
wait_for 5 test -s "$SANDBOX_DIR/dnsmasq0.pid" || fail "dnsmasq did not start"
USER_UID=$(id -u nobody) USER_GID=$(getent group nogroup | cut -d: -f3)
as_user() { setpriv --reuid="$USER_UID" --regid="$USER_GID" --clear-groups "$@"; }
chmod 755 "$SANDBOX_DIR"
mkdir -p "$SANDBOX_DIR/bin" "$SANDBOX_DIR/etc"
cp "$DORVAN" "$DORVAN_BUILD/ifconfig.exe" "$SANDBOX_DIR/bin/"
CONFIGURED="Configured IP address for interface lan0 successfully."

# root's front end in DIR (its working directory, so the daemon's too),
# with a time limit; extra environment first: front DIR [VAR=value...] ARGS
front() {
  local dir=$1 vars=(); shift
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  (cd "$dir" && in_client env ETC="$SANDBOX_DIR/etc" "${vars[@]}" timeout 60 "$@")
}
quit_in() { front "$1" "$SANDBOX_DIR/bin/dorvan" /q >/dev/null 2>&1; wait_for 10 no_daemon || fail "$2: daemon left"; }

# Root's files that must stay as they are.
mkdir -m 700 "$SANDBOX_DIR/private"
echo victim >"$SANDBOX_DIR/private/victim"
chmod 600 "$SANDBOX_DIR/private/victim"
victim_intact() {
  [ "$(cat "$SANDBOX_DIR/private/victim")" = victim ] && [ ! -e "$SANDBOX_DIR/private/made" ]
}

# 1. dorvan.log planted by the user in the user's directory.
for plant in link-to-file link-to-new fifo fifo-read; do
  home=$SANDBOX_DIR/home-$plant
  mkdir "$home" && chown "$USER_UID:$USER_GID" "$home"
  reader=
  case $plant in
    link-to-file) as_user ln -s "$SANDBOX_DIR/private/victim" "$home/dorvan.log" ;;
    link-to-new) as_user ln -s "$SANDBOX_DIR/private/made" "$home/dorvan.log" ;;
    fifo) as_user mkfifo "$home/dorvan.log" ;;
    fifo-read)
      as_user mkfifo "$home/dorvan.log"
      # A reader that never reads (setpriv itself in the background, not a
      # subshell around it, so that $! is the reader and the kill ends it).
      setpriv --reuid="$USER_UID" --regid="$USER_GID" --clear-groups sleep 600 <>"$home/dorvan.log" >/dev/null 2>&1 &
      reader=$!; sandbox_bg_pid $reader ;;
  esac
  out=$(front "$home" "$SANDBOX_DIR/bin/dorvan" /req lan0 /wait 30 2>&1)
  grep -qx "$CONFIGURED" <<<"$out" || fail "$plant: $out"
  [ "$(daemon_count)" = 1 ] || fail "$plant: $(daemon_count) daemons"
  out=$(front "$home" "$SANDBOX_DIR/bin/dorvan" /rel lan0 2>&1)
  grep -qx "Released IP address for interface lan0 successfully" <<<"$out" || fail "$plant: release: $out"
  quit_in "$home" "$plant"
  victim_intact || fail "$plant: root's file changed"
  [ -L "$home/dorvan.log" ] || [ -p "$home/dorvan.log" ] || fail "$plant: the planted name was replaced"
  [ -z "$reader" ] || kill "$reader"
  echo "$plant: ok"
done

# 2. ifconfig.exe planted on PATH, or beside the program in a directory the
# user can write to: never run; the failure line with 127, and the lease
# is not taken as applied.
plantdir=$SANDBOX_DIR/planted
mkdir "$plantdir" && chown "$USER_UID:$USER_GID" "$plantdir"
as_user sh -c "printf '#!/bin/sh\ntouch $plantdir/ran\nexit 0\n' >$plantdir/ifconfig.exe && chmod 755 $plantdir/ifconfig.exe"
mkdir -m 755 "$SANDBOX_DIR/alone"
cp "$DORVAN" "$SANDBOX_DIR/alone/dorvan"
cp "$DORVAN" "$plantdir/dorvan"
for where in path beside; do
  prog=$SANDBOX_DIR/alone/dorvan
  [ $where = beside ] && prog=$plantdir/dorvan
  work=$SANDBOX_DIR/work-$where
  mkdir -m 755 "$work"
  out=$(front "$work" PATH="$plantdir:/usr/bin:/bin" "$prog" /req lan0 2>&1)
  failed() {
    grep -qE "lan0 : \[ifconfig.exe lan0 10\.77\.0\.[0-9]+ netmask 255\.255\.255\.0\] failed! error = 127$" "$work/dorvan.log"
  }
  wait_for 30 failed || fail "$where: no failure line: $out $(cat "$work/dorvan.log")"
  ! grep -q "BOUND state" "$work/dorvan.log" || fail "$where: bound without an address: $(cat "$work/dorvan.log")"
  [ ! -e "$plantdir/ran" ] || fail "$where: the planted ifconfig.exe ran as root"
  quit_in "$work" "$where"
  echo "ifconfig.exe $where: ok"
done

# 3. Cases with a /run and /dev/shm of their own: SETUP runs as root in a
# new mount namespace (inside the client's network namespace), then the
# front ends run there. private SETUP ARGS...
private() {
  local setup=$1; shift
  (cd "$SANDBOX_DIR" && in_client unshare --mount --propagation private bash -c '
      mount -t tmpfs -o mode=755,size=1m tmpfs /run && mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 90
      '"$setup"' || exit 91
      dorvan=$1; shift
      for command in "$@"; do
        ETC='"$SANDBOX_DIR/etc"' timeout 60 $dorvan $command 2>&1
        echo "rc=$?"
      done' _ "$SANDBOX_DIR/bin/dorvan" "$@")
}
user_cmd="setpriv --reuid=$USER_UID --regid=$USER_GID --clear-groups"

# The user's /dev/shm/dorvan-0: root's wait is not switched off.
out=$(private "$user_cmd mkdir -m 777 /dev/shm/dorvan-0" "/req lan0 /wait 30" "/rel lan0" "/q")
grep -qx "$CONFIGURED" <<<"$out" || fail "/dev/shm/dorvan-0 of the user: $out"
[ "$(grep -c '^rc=0$' <<<"$out")" = 3 ] || fail "/dev/shm/dorvan-0 of the user: $out"
wait_for 10 no_daemon || fail "daemon left"
echo "user's /dev/shm/dorvan-0: ok"

# The user holds a lock on root's /run/dorvan (anyone may open the
# directory) and tries its lock file: root's commands go on as before.
hold="mkdir -m 755 /run/dorvan && { $user_cmd flock /run/dorvan sleep 120 >/dev/null 2>&1 & }
  until ! flock -n /run/dorvan true; do sleep 0.05; done
  $user_cmd flock -n /run/dorvan/lock true 2>/dev/null && exit 92; true"
out=$(private "$hold" "/req lan0 /wait 30" "/rel lan0" "/q")
grep -qx "$CONFIGURED" <<<"$out" || fail "lock held by the user: $out"
[ "$(grep -c '^rc=0$' <<<"$out")" = 3 ] || fail "lock held by the user: $out"
wait_for 10 no_daemon || fail "daemon left"
echo "user's lock on /run/dorvan: ok"

# /run/dorvan the user's (only root can make it: as if it had been given
# away), or root's but open to all: every command
# returns at once with an error line and nothing is made there.
for setup in "mkdir -m 755 /run/dorvan && chown $USER_UID:$USER_GID /run/dorvan" "mkdir -m 1777 /run/dorvan"; do
  start=$SECONDS
  out=$(private "$setup && trap 'ls -A /run/dorvan >&2' EXIT" "/req lan0 /wait 30" "/rel lan0" "/q" 2>"$SANDBOX_DIR/left")
  echo "$out"
  [ $((SECONDS - start)) -lt 30 ] || fail "$setup: took $((SECONDS - start)) s"
  [ "$(grep -c '^rc=0$' <<<"$out")" = 3 ] || fail "$setup: $out"
  grep -q "rc = 5\|Cannot create a semaphore" <<<"$out" || fail "$setup: no error line: $out"
  grep -q "successfully" <<<"$out" && fail "$setup: $out"
  [ ! -s "$SANDBOX_DIR/left" ] || fail "$setup: made in /run/dorvan: $(cat "$SANDBOX_DIR/left")"
  wait_for 10 no_daemon || fail "$setup: daemon left: $(daemon_pids)"
  echo "$setup: ok"
done

# A full /run: the semaphores cannot be made, which is an error line, not a
# crash; the daemon still serves and quits.
out=$(private "mkdir -m 755 /run/dorvan && { head -c 2M /dev/zero >/run/fill 2>/dev/null; true; }" \
  "/req lan0 /wait 30" "/q")
echo "$out"
grep -qx "Cannot create a semaphore" <<<"$out" || fail "full /run: $out"
[ "$(grep -c '^rc=0$' <<<"$out")" = 2 ] || fail "full /run: $out"
grep -qx "Terminated daemon successfully." <<<"$out" || fail "full /run: quit: $out"
wait_for 10 no_daemon || fail "full /run: daemon left"
echo "full /run: ok"
echo PASS
