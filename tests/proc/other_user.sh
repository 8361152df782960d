#!/usr/bin/env bash
# Root's control pipe and semaphores are files in /run/dorvan, where only
# root can make one: a front end run by another local user looks for its
# own user's daemon and never reaches root's (its daemon, which cannot
# open port 68, ends at once), and cannot reach root's semaphores, not
# even while a lease thread and a front end hold one; it cannot even
# connect to root's pipe, so it cannot flood it. A server of the other
# user's cannot take the pipe's name, neither before root's first command
# nor in the moment after a /q.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
command -v useradd >/dev/null && command -v setpriv >/dev/null || { echo "needs useradd and setpriv"; exit 77; }
sandbox_init
sandbox_link 0   # nobody answers on it

USER_NAME="dvt$$"
useradd --system --no-create-home --shell /usr/sbin/nologin "$USER_NAME" || fail "useradd"
remove_user() {
  local uid
  uid=$(id -u "$USER_NAME" 2>/dev/null) && rm -rf "/dev/shm/dorvan-$uid"
  userdel "$USER_NAME" 2>/dev/null
}
trap 'sandbox_teardown; remove_user' EXIT
uid=$(id -u "$USER_NAME")
gid=$(id -g "$USER_NAME")

# The program where the user can run it.
chmod 755 "$SANDBOX_DIR"
mkdir -p "$SANDBOX_DIR/bin"
cp "$DORVAN" "$SANDBOX_DIR/bin/dorvan"
cp "$PIPE_PEER" "$SANDBOX_DIR/bin/pipe_peer.py"
[ -e "$DORVAN_BUILD/ifconfig.exe" ] && cp "$DORVAN_BUILD/ifconfig.exe" "$SANDBOX_DIR/bin/"
as_user() {
  (cd "$SANDBOX_DIR" && in_client setpriv --reuid="$uid" --regid="$gid" --clear-groups \
     timeout 30 "$SANDBOX_DIR/bin/dorvan" "$@")
}

# Root's front end under umask 000 starts the daemon, which makes its log:
# the other user can neither write to it nor read it.
umask 000
run_frontend /rel lan9
umask 022
expect_eq "root's daemon" 1 "$(daemon_count)"
pid=$(daemon_pids)
expect_eq "the log's owner and mode" "root 640" "$(stat -c '%U %a' "$SANDBOX_DIR/dorvan.log")"
attempts=$(setpriv --reuid="$uid" --regid="$gid" --clear-groups /usr/bin/python3 -c '
import os, sys
for what, flags in (("append", os.O_WRONLY | os.O_APPEND), ("read", os.O_RDONLY)):
    try:
        os.open(sys.argv[1], flags)
        print(what, "allowed")
    except PermissionError:
        print(what, "denied")' "$SANDBOX_DIR/dorvan.log")
expect_eq "the other user at root's log" "append denied
read denied" "$attempts"

# Quit, requests and releases: they never reach root's daemon, which goes
# on; the other user's own daemon cannot get its sockets and ends.
for command in "/q" "/req lan0 /wait 3" "/rel lan0"; do
  # shellcheck disable=SC2086
  out=$(as_user $command 2>"$SANDBOX_DIR/user.err")
  rc=$?
  expect_eq "other user's $command: exit code" 0 "$rc"
  grep -q "rc = 2" "$SANDBOX_DIR/user.err" || fail "other user's $command: $out $(cat "$SANDBOX_DIR/user.err")"
  grep -q "successfully" <<<"$out" && fail "other user's $command: $out"
  wait_for 10 eval '[ "$(daemon_pids)" = "$pid" ]' || fail "a daemon of the other user beside root's: $(daemon_pids)"
done

# The daemon's objects live where only root can make or change files.
[ "$(stat -c '%U %a' /run/dorvan)" = "root 755" ] || fail "root's directory: $(stat -c '%U %a' /run/dorvan)"

# Root waits for lan0: its front end and the lease thread hold lan0's
# semaphore. The other user can neither list nor open it; its own waiting
# request does not see it (and is refused by the pipe).
(cd "$SANDBOX_DIR" && in_client "$DORVAN" /req lan0 /wait 8 >"$SANDBOX_DIR/root.out" 2>&1) &
root_waiter=$!
netns_key=$(in_client stat -L -c %i /proc/self/ns/net)
sem_file="/run/dorvan/$netns_key-%5CSEM32%5CDORVAN0"
wait_for 5 test -e "$sem_file" || fail "no semaphore for root's waiting request"
wait_for 5 grep -q "lan0 : Sending DHCPDISCOVER" "$SANDBOX_DIR/dorvan.log" || fail "no lease thread for lan0"
attempts=$(in_client setpriv --reuid="$uid" --regid="$gid" --clear-groups /usr/bin/python3 -c '
import os, sys
for what, attempt in (("plant", lambda: os.open(sys.argv[1] + "1", os.O_RDWR | os.O_CREAT)),
                      ("open", lambda: os.open(sys.argv[1], os.O_RDWR)),
                      ("read", lambda: os.open(sys.argv[1], os.O_RDONLY))):
    try:
        attempt()
        print(what, "allowed")
    except PermissionError:
        print(what, "denied")' "$sem_file")
expect_eq "the other user at root's semaphore" "plant denied
open denied
read denied" "$attempts"
err=$(as_user /req lan0 /wait 3 2>&1 >/dev/null)
expect_eq "other user's waiting request while root's is in progress" "Pipe error occured!!! rc = 2. Maybe dorvan daemon quitted" "$err"
wait "$root_waiter"
expect_eq "root's waiting request, not woken by anyone" "$BANNER
Configuring IP address for interface lan0 is progressing..." "$(cat "$SANDBOX_DIR/root.out")"

# The other user cannot even connect to root's pipe: no flood of its
# connections reaches the daemon, and root's front ends are served.
out=$(ip netns exec "$CLIENT_NS" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  /usr/bin/python3 "$SANDBOX_DIR/bin/pipe_peer.py" flood 2 2>&1)
expect_eq "the other user's flood" "denied Permission denied" "$out"
run_frontend /rel lan9
expect_eq "root's front end after the flood" "Invalid interface lan9" "$ERR"
expect_eq "the daemon after the flood" "$pid" "$(daemon_pids)"

# The daemon's own check of its peer, with the pipe's mode opened so that
# the other user reaches it: the other user's connection is refused, root's
# front end is served.
pipe_file="/run/dorvan/$netns_key-%5CPIPE%5CDORVAN"
chmod 0666 "$pipe_file" || fail "no pipe file $pipe_file"
out=$(ip netns exec "$CLIENT_NS" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  /usr/bin/python3 "$SANDBOX_DIR/bin/pipe_peer.py" msg 1 0 0 0 2>&1)
chmod 0600 "$pipe_file"
expect_eq "the other user at root's opened pipe" "refused" "$out"
run_frontend /rel lan9
expect_eq "root's front end after the refusal" "Invalid interface lan9" "$ERR"
expect_eq "the daemon after the refusal" "$pid" "$(daemon_pids)"

# The other user tries to take the pipe's name every 10 ms while root's
# daemon quits, a new one starts and quits again: it never gets it.
ip netns exec "$CLIENT_NS" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  /usr/bin/python3 "$SANDBOX_DIR/bin/pipe_peer.py" squat 4 >"$SANDBOX_DIR/squatter.out" 2>&1 &
squatter=$!
sandbox_bg_pid $squatter
run_frontend /q
expect_eq "root's quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 5 no_daemon || fail "daemon still running"
run_frontend /rel lan9
expect_eq "root's new daemon" "Invalid interface lan9" "$ERR"
run_frontend /q
expect_eq "root's second quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait "$squatter"
grep -qE "^denied [1-9][0-9]* times$" "$SANDBOX_DIR/squatter.out" || fail "squatter: $(cat "$SANDBOX_DIR/squatter.out")"
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
