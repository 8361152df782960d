#!/usr/bin/env bash
# The control pipe belongs to the daemon's user and root: a front end run
# by another local user is refused without its command being carried out,
# starts no daemon of its own beside the running one, and cannot reach the
# daemon's semaphores, not even while a lease thread and a front end hold
# one; its flood of connections does not keep root's front ends waiting. A server of the other user's on the pipe's name is not trusted by
# root's front end: it sends it nothing.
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

run_frontend /rel lan9
expect_eq "root's daemon" 1 "$(daemon_count)"
pid=$(daemon_pids)

# Quit: refused, the daemon goes on.
out=$(as_user /q 2>"$SANDBOX_DIR/user.err")
rc=$?
expect_eq "other user's /q: exit code" 0 "$rc"
expect_eq "other user's /q: output" "$BANNER
Please wait to quit daemon..." "$out"
expect_eq "other user's /q: errors" "Failed to terminate daemon!!!, rc = 5" "$(cat "$SANDBOX_DIR/user.err")"
sleep 0.5
expect_eq "the daemon after the other user's /q" "$pid" "$(daemon_pids)"

# Requests and releases: refused the same way.
err=$(as_user /req lan0 /wait 3 2>&1 >/dev/null)
expect_eq "other user's waiting request" "Pipe error occured!!! rc = 5. Maybe dorvan daemon quitted" "$err"
err=$(as_user /rel lan0 2>&1 >/dev/null)
expect_eq "other user's release" "Pipe error occured!!! rc = 5. Maybe dorvan daemon quitted" "$err"
expect_eq "no daemon of the other user beside root's" "$pid" "$(daemon_pids)"

# The daemon's semaphores live where only its user can reach them.
[ -z "$(find /dev/shm/dorvan-0 -maxdepth 0 -perm /077 2>/dev/null)" ] || fail "root's semaphore directory is open to others"

# Root waits for lan0: its front end and the lease thread hold lan0's
# semaphore. The other user can neither list nor open it; its own waiting
# request does not see it (and is refused by the pipe).
(cd "$SANDBOX_DIR" && in_client "$DORVAN" /req lan0 /wait 8 >"$SANDBOX_DIR/root.out" 2>&1) &
root_waiter=$!
netns_key=$(in_client stat -L -c %i /proc/self/ns/net)
sem_file="/dev/shm/dorvan-0/$netns_key-%5CSEM32%5CDORVAN0"
wait_for 5 test -e "$sem_file" || fail "no semaphore for root's waiting request"
wait_for 5 grep -q "lan0 : Sending DHCPDISCOVER" "$SANDBOX_DIR/dorvan.log" || fail "no lease thread for lan0"
attempts=$(in_client setpriv --reuid="$uid" --regid="$gid" --clear-groups /usr/bin/python3 -c '
import os, sys
for what, attempt in (("list", lambda: os.listdir(os.path.dirname(sys.argv[1]))),
                      ("open", lambda: os.open(sys.argv[1], os.O_RDWR)),
                      ("read", lambda: os.open(sys.argv[1], os.O_RDONLY))):
    try:
        attempt()
        print(what, "allowed")
    except PermissionError:
        print(what, "denied")' "$sem_file")
expect_eq "the other user at root's semaphore" "list denied
open denied
read denied" "$attempts"
err=$(as_user /req lan0 /wait 3 2>&1 >/dev/null)
expect_eq "other user's waiting request while root's is in progress" "Pipe error occured!!! rc = 5. Maybe dorvan daemon quitted" "$err"
wait "$root_waiter"
expect_eq "root's waiting request, not woken by anyone" "$BANNER
Configuring IP address for interface lan0 is progressing..." "$(cat "$SANDBOX_DIR/root.out")"

# The other user floods the pipe with connections: each is refused, and
# root's front ends are still served meanwhile.
flooders=()
for k in 1 2; do
  ip netns exec "$CLIENT_NS" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    /usr/bin/python3 "$SANDBOX_DIR/bin/pipe_peer.py" flood 8 >"$SANDBOX_DIR/flood$k.out" 2>&1 &
  flooders+=($!)
  sandbox_bg_pid $!
done
sleep 1
for i in 1 2 3; do
  err=$(cd "$SANDBOX_DIR" && in_client timeout 30 "$DORVAN" /rel lan9 2>&1 >/dev/null)
  expect_eq "root's front end $i during the flood" "Invalid interface lan9" "$err"
done
for p in "${flooders[@]}"; do wait "$p"; done
cat "$SANDBOX_DIR"/flood*.out
grep -q "flooded [1-9]" "$SANDBOX_DIR/flood1.out" || fail "no flood: $(cat "$SANDBOX_DIR/flood1.out")"
expect_eq "the daemon after the flood" "$pid" "$(daemon_pids)"

# Root is still served.
run_frontend /q
expect_eq "root's quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 5 no_daemon || fail "daemon still running"

# The other user takes the pipe's name first, with a server that answers
# every request: root's front end does not trust it and sends nothing.
ip netns exec "$CLIENT_NS" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  /usr/bin/python3 "$SANDBOX_DIR/bin/pipe_peer.py" daemon \
  >"$SANDBOX_DIR/squatter.out" 2>&1 &
squatter=$!
sandbox_bg_pid $squatter
wait_for 5 grep -qs listening "$SANDBOX_DIR/squatter.out" || fail "the other user's server did not start"
run_frontend /req lan0 /wait 3
expect_eq "root's request to the other user's server" "Pipe error occured!!! rc = 5. Maybe dorvan daemon quitted" "$ERR"
run_frontend /q
expect_eq "root's quit to the other user's server" "Failed to terminate daemon!!!, rc = 5" "$ERR"
expect_eq "what the other user's server received" "listening" "$(cat "$SANDBOX_DIR/squatter.out")"
kill "$squatter"
wait "$squatter" 2>/dev/null
run_frontend /rel lan9
expect_eq "root's daemon once the name is free" "Invalid interface lan9" "$ERR"
run_frontend /q
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
