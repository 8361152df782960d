#!/usr/bin/env bash
# The control pipe belongs to the daemon's user and root: a front end run
# by another local user is refused without its command being carried out,
# starts no daemon of its own beside the running one, and cannot reach the
# daemon's semaphores.
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
command -v useradd >/dev/null && command -v setpriv >/dev/null || { echo "needs useradd and setpriv"; exit 77; }
sandbox_init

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

# Root is still served.
run_frontend /q
expect_eq "root's quit" "Terminated daemon successfully." "$(tail -1 <<<"$OUT")"
wait_for 5 no_daemon || fail "daemon still running"
echo PASS
