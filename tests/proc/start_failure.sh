#!/usr/bin/env bash
# A daemon that cannot be started, or never signals, does not hang the
# front end: it reports the failure on standard error after a bounded wait
# and carries on with its command (here: no pipe, so a pipe error).
source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/control.sh"
sandbox_init

PIPE_ERROR="Pipe error occured!!! rc = 2. Maybe dorvan daemon quitted"

# A program in its place that never signals.
cat >"$SANDBOX_DIR/silent" <<'SCRIPT'
#!/bin/sh
exec sleep 30
SCRIPT
chmod +x "$SANDBOX_DIR/silent"
as_program() { # PROGRAM ARGS...: the front end, started under another name
  local program=$1; shift
  (cd "$SANDBOX_DIR" && timeout 30 ip netns exec "$CLIENT_NS" bash -c 'exec -a "$0" "$@"' "$program" "$DORVAN" "$@")
}

start=$SECONDS
err=$(as_program "$SANDBOX_DIR/silent" /rel lan9 2>&1 >/dev/null)
rc=$?
expect_eq "silent daemon: exit code" 0 "$rc"
expect_eq "silent daemon: errors" "Failed to start dorvan daemon!!!
$PIPE_ERROR" "$err"
[ $((SECONDS - start)) -lt 20 ] || fail "the start wait is not bounded"

# A program that does not exist: reported at once.
err=$(as_program "$SANDBOX_DIR/missing/dorvan" /q 2>&1 >/dev/null)
expect_eq "missing program" "Failed to start dorvan daemon!!!
Failed to terminate daemon!!!, rc = 2" "$err"
check "still no daemon" no_daemon
echo PASS
