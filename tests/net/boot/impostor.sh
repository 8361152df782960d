# net.boot, section 2 (sourced by tests/net/boot.sh): who runs the daemon.
# Another user's sockets named like the daemon's control pipe fool
# neither the unit's stop nor the package's scripts; a daemon started from
# a shell is taken over by the units' own.

# --- another user's socket named like the daemon's --------------------------------
# With no daemon, neither the unit's stop nor the package's scripts may be
# fooled into thinking one runs (the command they would run starts one).
echo "== udev: another user's sockets named like the daemon's control pipe"
pipe_name=/run/dorvan/$(in_client stat -L -c %i /proc/self/ns/net)-%5CPIPE%5CDORVAN
chmod 755 "$SANDBOX_DIR"
mkdir -p "$SANDBOX_DIR/other/x /run/dorvan"
chmod -R 1777 "$SANDBOX_DIR/other"
in_client setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import os, socket, sys, time
sockets = []
for name in ("\0x " + sys.argv[1], sys.argv[2] + "/x " + sys.argv[1]):
    s = socket.socket(socket.AF_UNIX)
    s.bind(name)
    s.listen()
    sockets.append(s)
with open(sys.argv[2] + "/pid.new", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[2] + "/pid.new", sys.argv[2] + "/pid")
time.sleep(600)' "$pipe_name" "$SANDBOX_DIR/other" &
wait_for 10 test -s "$SANDBOX_DIR/other/pid" || fail "the other user's sockets were not made"
impostor=$(cat "$SANDBOX_DIR/other/pid")
sandbox_bg_pid "$impostor"
in_client grep -q " /run/dorvan/[0-9]*-%5CPIPE%5CDORVAN$" /proc/net/unix || fail "no socket named like the daemon's"
# A daemon that a command starts logs in the command's directory.
daemon_starts() { guest sh -c 'cat /var/log/dorvan/dorvan.log /dorvan.log /tmp/dorvan.log 2>/dev/null' | grep -c -- '----- dorvan daemon started -----'; }
no_daemon() { ! guest sh -c 'grep -qsxz "I.m_daemon" /proc/[0-9]*/cmdline'; }
guest dorvan /q
expect_state inactive dorvan.service
# A quit typed in a shell: the unit says what happened, and stays so.
expect_state failed dorvan@lan0.service
journal -p err -u dorvan@lan0.service | grep -q "^The daemon was told to quit (dorvan /q)" \
  || fail "no reason for the quit: $(journal -u dorvan@lan0.service | tail -5)"
expect_monitor 0 no
starts=$(daemon_starts)
no_daemon_started() { # WHAT
  wait_for 5 no_daemon || fail "a daemon runs after $1"
  [ "$(daemon_starts)" = "$starts" ] || fail "$1 started a daemon: $(log_since_start)"
}
guest systemctl stop dorvan@lan0.service
guest systemctl reset-failed dorvan@lan0.service
expect_state inactive dorvan@lan0.service
no_daemon_started "the unit's stop"
guest /var/lib/dpkg/info/dorvan.prerm remove
no_daemon_started prerm
out=$(guest /var/lib/dpkg/info/dorvan.postinst configure 0.1 2>&1)
! grep -q "restart it with" <<<"$out" || fail "postinst sees a daemon: $out"
kill "$impostor"
echo "neither the unit's stop nor postinst nor prerm was fooled"
# postinst started the enabled lan0 again.
guest systemctl stop dorvan.service
expect_state inactive dorvan@lan0.service
echo "== udev: a daemon started from a shell, then the units"
guest sh -c 'cd /tmp && dorvan /req lan0 /wait 30'
expect_lease 0
guest systemctl start dorvan@lan0.service
expect_state active dorvan.service
expect_state active dorvan@lan0.service
journal -p warning -u dorvan.service | grep -q "started outside dorvan.service" \
  || fail "the take-over is not in the journal: $(journal -u dorvan.service -n 20)"
wait_for 30 bound_since_start 0 || fail "no lease from the unit's daemon: $(log_since_start)"
[ "$(daemon_count)" = 1 ] && wait_for 10 eval '[ "$(guest sh -c "grep -lsxz I.m_daemon /proc/[0-9]*/cmdline" | wc -l)" = 1 ]' \
  || fail "more than the unit's daemon runs"
expect_lease 0
no_failed
echo "the unit's daemon took over"
