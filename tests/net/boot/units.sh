# net.boot, section 1 (sourced by tests/net/boot.sh): the package installed
# and a unit enabled in a udev boot; the lease as an administrator sees it
# (unit states, the status line, the journal's priorities, the log's and
# lease file's modes, the units' hardening); the daemon killed and started
# again; the units stopped while they start, a start without a lease, and
# units for interfaces that are not there.

# --- udev: enable, lease, status, journal, the log --------------------------
echo "== udev: install, systemctl enable --now dorvan@lan0"
add_link 0
guest_new udev
guest_boot udev
install_deb "$deb"
guest systemctl enable --now dorvan@lan0.service 2>&1
expect_lease 0
expect_state active dorvan.service
[ "$(daemon_count)" = 1 ] || fail "dorvan.service holds $(daemon_count) processes"
guest systemctl status --no-pager dorvan.service 'dorvan@lan0.service' 2>&1 | sed -n '1,/^$/p'
[ "$(guest systemctl show -p SubState --value dorvan.service)" = running ] || fail "the daemon is not running"
[ "$(guest stat -c %a /var/log/dorvan)" = 755 ] || fail "/var/log/dorvan is $(guest stat -c %a /var/log/dorvan)"
[ "$(guest stat -c '%U:%G %a' /var/log/dorvan/dorvan.log)" = "root:adm 640" ] \
  || fail "dorvan.log is $(guest stat -c "%U:%G %a" /var/log/dorvan/dorvan.log)"
# Group adm reads it, as Debian's other logs; nobody else does.
adm=$(guest getent group adm | cut -d: -f3)
guest setpriv --reuid=65534 --regid="$adm" --clear-groups cat /var/log/dorvan/dorvan.log >/dev/null \
  || fail "group adm cannot read dorvan.log"
guest setpriv --reuid=65534 --regid=65534 --clear-groups cat /var/log/dorvan/dorvan.log >/dev/null 2>&1 \
  && fail "another user reads dorvan.log"
[ "$(guest stat -c %a /run/dorvan/RESOLV2)" = 644 ] || fail "RESOLV2 is $(guest stat -c %a /run/dorvan/RESOLV2)"
# The daemon's lines in the journal, each at its priority: states at
# notice, exchange steps at info, no error for a sound lease.
journal -u dorvan.service -p 5..5 -o cat | grep -qx 'lan0 : BOUND state' \
  || fail "no BOUND line at notice in the journal: $(journal -u dorvan.service -o cat | tail -20)"
journal -u dorvan.service -p 6..6 -o cat | grep -q '^lan0 : Sending DHCPDISCOVER' \
  || fail "no DISCOVER line at info in the journal: $(journal -u dorvan.service -o cat | tail -20)"
[ -z "$(journal -u dorvan.service -p err -o cat)" ] || fail "errors in the journal: $(journal -u dorvan.service -p err -o cat)"
# The lease as an administrator sees it: the lease file and the status line.
[ "$(guest stat -c %a /run/dorvan/lan0.lease)" = 644 ] || fail "lan0.lease is $(guest stat -c %a /run/dorvan/lan0.lease 2>&1)"
[ "$(guest sh -c '. /run/dorvan/lan0.lease && echo "$ADDRESS/$MASK"')" = "$(lan_addr 0 | cut -d/ -f1)/255.255.255.0" ] \
  || fail "lan0.lease: $(guest cat /run/dorvan/lan0.lease) against $(lan_addr 0)"
status=$(guest systemctl show -p StatusText --value dorvan.service)
echo "status line: $status"
grep -qE "^lan0 BOUND $(lan_addr 0 | cut -d/ -f1) renew at [0-9:]+" <<<"$status" || fail "status line: '$status'"
# Under the units' hardening: the route and the resolver file too, and
# systemd's rating of both units.
in_client ip route show default | grep -q '^default via 10.77.0.1 dev lan0' || fail "no default route: $(in_client ip route)"
printf 'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n' | guest cmp -s - /run/dorvan/RESOLV2 \
  || fail "resolver file: $(guest cat /run/dorvan/RESOLV2)"
for unit in dorvan.service dorvan@lan0.service; do
  score=$(security_score "$unit")
  echo "systemd-analyze security $unit: $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.5) }' \
    || fail "$unit is rated '$score': $(guest systemd-analyze security --no-pager "$unit" 2>&1 | grep -v '^  ✓')"
done
# The front end's standard output and standard error reach the journal in
# the order written: the banner first.
guest sh -c 'printf "[Service]\nType=oneshot\nExecStart=/usr/sbin/dorvan /req lan0 /wait 5\n" \
  >/run/systemd/system/dorvan-probe.service && systemctl daemon-reload && systemctl start dorvan-probe.service'
out=$(journal -u dorvan-probe.service | grep -v '^\(Starting\|Finished\|dorvan-probe\)')
echo "$out"
[ "$out" = "dorvan v0.2.0 - Very Simple DHCP Client
IP adress for interface lan0 was already configured.
Release IP adress using /rel option first" ] || fail "the journal has the lines out of order"
# The error lines with the error priority, the others not.
errors=$(journal -p err -u dorvan-probe.service)
[ "$errors" = "IP adress for interface lan0 was already configured.
Release IP adress using /rel option first" ] || fail "error priority: $errors"

# --- the daemon killed -------------------------------------------------------
# Whatever ends the daemon, other than the unit's stop or a /q, it is
# started again and lan0 asks anew (SIGTERM is a clean end to systemd).
restarted() { local p; p=$(daemon_pid); [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$old" ] && is_state active dorvan.service; }
for kill in "kill -9 \$old" "systemctl kill dorvan.service" "kill \$old"; do
  old=$(daemon_pid)
  echo "== udev: ${kill//\$old/$old}"
  guest bash -c "${kill//\$old/$old}"
  wait_for 20 restarted || fail "the daemon was not restarted: $(journal -n 40 2>&1)"
  wait_for 30 bound_since_start 0 || fail "no lease after the restart: $(log_since_start)"
  expect_state active dorvan@lan0.service
  expect_lease 0
  echo "daemon $old ended, $(daemon_pid) serves lan0 with $(lan_addr 0)"
  no_failed
done

# --- stop while starting ------------------------------------------------------
echo "== udev: stop while the units start (lan1 has no server)"
ip link add lan1 index 101 netns "$CLIENT_NS" type veth peer name srv1 index 201 netns "$SERVER_NS"
ip -n "$SERVER_NS" link set srv1 up
ip -n "$CLIENT_NS" link set lan1 up
waiting() { is_state activating "$1" && journal -u "$1" | grep -q '^dorvan v0.2.0'; }
guest systemctl start --no-block dorvan@lan1.service
wait_for 20 waiting dorvan@lan1.service || fail "dorvan@lan1 does not wait: $(state dorvan@lan1.service)
$(guest systemctl list-jobs; guest systemctl status --no-pager sys-subsystem-net-devices-lan1.device; guest udevadm info /sys/class/net/lan1; journal -n 30)"
guest systemctl stop dorvan.service
expect_state inactive dorvan@lan1.service
expect_state inactive dorvan.service
expect_state inactive dorvan@lan0.service
no_failed
guest systemctl start dorvan@lan0.service
expect_lease 0
guest systemctl start --no-block dorvan@lan1.service
wait_for 20 waiting dorvan@lan1.service || fail "dorvan@lan1 does not wait: $(state dorvan@lan1.service)"
guest systemctl stop dorvan@lan1.service
expect_state inactive dorvan@lan1.service
[ "$(guest systemctl show -p Result --value dorvan@lan1.service)" = success ] || fail "dorvan@lan1: $(guest systemctl show -p Result dorvan@lan1.service)"
expect_state active dorvan.service
no_failed
echo "stopped while starting: inactive, nothing failed"
# No lease within the wait (shortened here): the start fails and says why,
# and the unit starts again: activating, not active, while the daemon
# goes on asking.
guest sh -c 'mkdir -p /run/systemd/system/dorvan@lan1.service.d &&
  printf "[Service]\nEnvironment=DORVAN_UNIT_WAIT=3\n" >/run/systemd/system/dorvan@lan1.service.d/wait.conf &&
  systemctl daemon-reload'
! guest systemctl start dorvan@lan1.service 2>/dev/null || fail "dorvan@lan1 started without a lease"
journal -p err -u dorvan@lan1.service | grep -q "^No lease for lan1 yet" \
  || fail "no reason in the journal: $(journal -u dorvan@lan1.service)"
wait_for 10 is_state activating dorvan@lan1.service || fail "dorvan@lan1 did not start again: $(state dorvan@lan1.service)"
expect_monitor 1 no
guest systemctl status --no-pager dorvan@lan1.service 2>&1 | sed -n '1,/^$/p' | grep -E 'Active|lan1'
guest systemctl stop dorvan@lan1.service
guest sh -c 'rm -r /run/systemd/system/dorvan@lan1.service.d && systemctl daemon-reload'
expect_state inactive dorvan@lan1.service
del_link lan1
# Units for interfaces that are not there end within seconds.
for n in 5 9; do
  timeout 20 nsenter -t "$GUEST_PID" -a -r -w systemctl start "dorvan@lan$n.service" >/dev/null 2>&1
  rc=$?
  [ "$rc" != 124 ] || fail "systemctl start dorvan@lan$n still waits after 20 s"
  [ "$rc" != 0 ] || fail "dorvan@lan$n started"
  guest systemctl reset-failed "dorvan@lan$n.service" 2>/dev/null
done
journal -u sys-subsystem-net-devices-lan5.device | grep -q "Timed out waiting for device" || fail "no reason for lan5: $(journal -n 20)"
# (The journal reads a unit's output stream on its own time.)
lan9_said() { journal -u dorvan@lan9.service | grep -q "Invalid interface lan9"; }
wait_for 10 lan9_said || fail "no reason for lan9: $(journal -u dorvan@lan9.service)"
echo "absent interfaces: the units ended at once"
