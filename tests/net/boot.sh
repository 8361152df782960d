#!/usr/bin/env bash
# The Debian package under a real systemd, as an administrator meets it.
#
# A small Debian system (mmdebstrap --variant=minbase with systemd, udev
# and D-Bus; kept in the build directory after the first run) boots with
# systemd as PID 1 in namespaces of this test: a PID, mount, UTS, IPC and
# cgroup namespace of its own, inside the sandbox's client network
# namespace, where lan0 and lan1 are veth pairs to dnsmasq (lan1 at times
# to kea, with 10-second leases). Each boot runs on an overlay of that
# system, so nothing reaches the host. Two kinds of
# boot:
#   udev    systemd started by this script, /sys writable and udev
#           running, as on a host: device units come and go with the
#           interfaces;
#   nspawn  systemd-nspawn -b, a container: /sys read-only and no udev.
# Under them: the package installed with dpkg, enable and lease, a boot
# without lan0 that is not held up and a lan0 that comes later, lan0 going
# away and coming back, lan0 and lan1 at boot, a renewal, the leases' name
# servers through resolvconf and systemd-resolved, lan0 as the alternative
# name of eth7, the daemon killed, a stop while the unit starts, an
# upgrade, removal and purge.
#
#   cd build && sudo ctest -R net.boot --output-on-failure

# ---------------------------------------------------------------------------
# Inside the guest's new namespaces: mount its root and become its PID 1.
if [ "${1:-}" = --pid1 ]; then
  set -eu
  lower=$2 upper=$3 work=$4 root=$5 console=$6
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$root"
  mount -t proc proc "$root/proc"
  # The kernel's settings are the host's: read-only, as in any container.
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  mount -t sysfs sysfs "$root/sys"
  # systemd listens to udev only when udev looks present at its start: on
  # a host /dev is devtmpfs. Here /dev is a tmpfs of the guest, so the path
  # of udev's control socket stands in (udev binds over it).
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
  mkdir "$root/run/udev"
  touch "$root/run/udev/control"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  touch "$root/dev/console"
  mount --bind "$console" "$root/dev/console"
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  cd "$root"
  mkdir -p .host
  pivot_root . .host
  umount -l /.host
  rmdir /.host
  # Loading modules and setting the host's clock are none of its business.
  exec env -i container=dorvan-test TERM=dumb \
    setpriv --bounding-set=-sys_module,-sys_time,-sys_rawio /lib/systemd/systemd
fi

# In a mount namespace of its own: the guest's root, and systemd-nspawn.
if [ "${1:-}" = --nspawn ]; then
  set -eu
  lower=$2 upper=$3 work=$4 root=$5 netns=$6
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$root"
  mkdir -p /run/systemd/nspawn
  mount -t tmpfs tmpfs /run/systemd/nspawn
  exec systemd-nspawn --boot --directory="$root" --register=no --keep-unit --capability=CAP_NET_ADMIN \
    --network-namespace-path="/run/netns/$netns"
fi

# ---------------------------------------------------------------------------
source "$(dirname "$0")/../lib/sandbox.sh"
for tool in mmdebstrap systemd-nspawn cpack dpkg-deb unshare nsenter pivot_root setpriv kea-dhcp4; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (tools/deps.sh)"; exit 77; }
done
[ -x "$DORVAN" ] || fail "$DORVAN is not built"
cgroups=/sys/fs/cgroup/unified
[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] && cgroups=/sys/fs/cgroup
[ -w "$cgroups/cgroup.procs" ] || { echo "SKIP: no writable cgroup2 hierarchy"; exit 77; }
# systemd-nspawn also uses systemd's own hierarchy of a hybrid host.
nspawn_cgroups=$cgroups
[ "$cgroups" = /sys/fs/cgroup ] || nspawn_cgroups="$cgroups /sys/fs/cgroup/systemd"

# The guest system, made once per build directory.
guest_root=$DORVAN_BUILD/boot-guest
bash "$(dirname "$0")/../lib/boot_guest.sh" "$guest_root" || fail "no guest system"
# udev may look at the network devices of its namespace only: the rest of
# /sys is the host's.
mkdir -p "$guest_root/etc/systemd/system/systemd-udev-trigger.service.d"
cat >"$guest_root/etc/systemd/system/systemd-udev-trigger.service.d/net-only.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-udevadm trigger --type=subsystems --action=add --subsystem-match=net
ExecStart=-udevadm trigger --type=devices --action=add --subsystem-match=net
EOF
# A login on the console is of no use here.
ln -sf /dev/null "$guest_root/etc/systemd/system/console-getty.service"
echo dorvan-guest >"$guest_root/etc/hostname"

# The package, and one of a later version for the upgrade.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$DORVAN_BUILD/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
for v in "$version" "$version+1"; do
  cpack --config "$DORVAN_BUILD/CPackConfig.cmake" -B "$SANDBOX_DIR/pkg-$v" -D CPACK_PACKAGE_VERSION="$v" \
    >"$SANDBOX_DIR/cpack.out" 2>&1 || fail "cpack: $(cat "$SANDBOX_DIR/cpack.out")"
done
deb=$SANDBOX_DIR/pkg-$version/dorvan_${version}_$arch.deb
deb_next=$SANDBOX_DIR/pkg-$version+1/dorvan_${version}+1_$arch.deb
[ -f "$deb" ] && [ -f "$deb_next" ] || fail "no packages: $(ls "$SANDBOX_DIR"/pkg-*)"

sandbox_init
sandbox_server_ns

# --- The guest ---------------------------------------------------------------
GUEST_PID= GUEST_BOOTER= GUEST_CGROUP= GUEST=
guest_cgroups=()
# guest_new NAME: a fresh system (its own overlay layer) for what follows.
guest_new() {
  GUEST=$SANDBOX_DIR/guest-$1
  mkdir -p "$GUEST/upper" "$GUEST/work" "$GUEST/root"
  : >"$GUEST/console"
}
# guest_boot KIND: boots the current system (udev or nspawn, see above)
# and waits until it is up.
guest_boot() {
  local kind=$1 name=dorvan-boot.$$.$RANDOM hierarchy
  # The guest runs in cgroups of its own, which become the roots of its
  # cgroup namespace (udev) or hold nspawn's (nspawn).
  GUEST_CGROUP=$cgroups/$name
  local joined=()
  for hierarchy in $([ "$kind" = nspawn ] && echo "$nspawn_cgroups" || echo "$cgroups"); do
    mkdir "$hierarchy/$name"
    guest_cgroups+=("$hierarchy/$name")
    joined+=("$hierarchy/$name")
  done
  if [ "$kind" = udev ]; then
    bash -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
      exec ip netns exec "$2" unshare --pid --mount --uts --ipc --cgroup --fork --kill-child bash "$3" --pid1 "${@:4}"' \
      boot "${joined[*]}" "$CLIENT_NS" "$0" "$guest_root" "$GUEST/upper" "$GUEST/work" "$GUEST/root" "$GUEST/console" \
      >>"$GUEST/boot.out" 2>&1 &
  else
    bash -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
      exec unshare --mount bash "$2" --nspawn "${@:3}"' \
      boot "${joined[*]}" "$0" "$guest_root" "$GUEST/upper" "$GUEST/work" "$GUEST/root" "$CLIENT_NS" \
      >>"$GUEST/console" 2>&1 </dev/null &
  fi
  GUEST_BOOTER=$!
  sandbox_bg_pid "$GUEST_BOOTER"
  # (Some twenty programs and mounts come first: on a busy host they took
  # over 20 s. The limit only ends a hang.)
  wait_for 60 guest_started || fail "the guest's PID 1 did not start: $(cat "$GUEST/boot.out" "$GUEST/console")"
  BOOT_START=$SECONDS
  wait_for 60 guest_up || fail "the guest did not come up: $(guest systemctl list-jobs 2>&1; tail -20 "$GUEST/console")"
  BOOT_SECONDS=$((SECONDS - BOOT_START))
}
# The guest's PID 1: the first process named systemd below the booter.
guest_started() {
  local pids=$GUEST_BOOTER pid
  GUEST_PID=
  while [ -n "$pids" ]; do
    for pid in $pids; do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && { GUEST_PID=$pid; return 0; }
    done
    pids=$(for pid in $pids; do pgrep -P "$pid"; done)
  done
  return 1
}
guest_up() {
  local state
  state=$(guest systemctl is-system-running 2>/dev/null)
  [ "$state" = running ] || [ "$state" = degraded ]
}
# guest CMD...: runs CMD in the guest, as root at a shell would.
guest() {
  nsenter -t "$GUEST_PID" -a -r -w env -i LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# guest_halt: shuts the guest down (as `poweroff` would) and waits.
guest_halt() {
  guest systemctl --no-block poweroff >/dev/null 2>&1
  wait_for 60 guest_ended || { kill -9 "$GUEST_PID" 2>/dev/null; fail "the guest did not shut down"; }
  wait "$GUEST_BOOTER" 2>/dev/null
  local cg
  for cg in "${guest_cgroups[@]}"; do remove_cgroup "$cg"; done
}
# The guest's systemd made cgroups below its own: the deepest go first.
remove_cgroup() { [ ! -d "$1" ] || find "$1" -depth -type d -exec rmdir {} + 2>/dev/null; }
guest_ended() { ! kill -0 "$GUEST_BOOTER" 2>/dev/null; }
boot_teardown() {
  local cg
  [ -n "$GUEST_PID" ] && kill -9 "$GUEST_PID" 2>/dev/null
  for cg in "${guest_cgroups[@]}"; do
    wait_for 10 remove_cgroup "$cg"
  done
  sandbox_teardown
}
trap boot_teardown EXIT

# Checks on the guest.
state() { guest systemctl show -p ActiveState --value "$1"; }
is_state() { [ "$(state "$2")" = "$1" ]; }
expect_state() { # STATE UNIT
  wait_for "${3:-20}" is_state "$1" "$2" || fail "$2 is $(state "$2"), not $1:
$(guest systemctl status --no-pager "$2" 2>&1 | tail -15)"
}
daemon_pid() { guest systemctl show -p MainPID --value dorvan.service; }
# The monitoring check of dorvan(8): whether lanN holds the unit's lease.
monitor() { guest systemctl is-active --quiet "dorvan@lan$1.service"; }
monitor_not() { ! monitor "$1"; }
expect_monitor() { # N yes|no
  if [ "$2" = yes ]; then wait_for 10 monitor "$1"; else wait_for 10 monitor_not "$1"; fi \
    || fail "the check says $(state "dorvan@lan$1.service") for lan$1, which holds '$(lan_addr "$1")'"
}
# Without a lease a unit shows activating (or failed for a moment), never
# inactive: it asks again.
unit_waits() { local s; s=$(state "dorvan@lan$1.service"); [ "$s" = activating ] || [ "$s" = failed ]; }
cursor() { guest journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
said_since() { journal --after-cursor="$1" -u "$2" | grep -q "$3"; } # CURSOR UNIT TEXT
leased() { [[ $(lan_addr "$1") =~ ^10\.77\.$1\. ]]; }
expect_lease() { wait_for "${2:-30}" leased "$1" || fail "lan$1 holds '$(lan_addr "$1")':
$(guest journalctl --no-pager -n 30 2>&1)"; }
journal() { guest journalctl --no-pager -o cat "$@"; }
no_failed() {
  local failed
  failed=$(guest systemctl list-units --failed --plain --no-legend)
  [ -z "$failed" ] || fail "failed units: $failed"
}
install_deb() { # FILE: dpkg -i in the guest; prints dpkg's output
  guest sh -c 'cat >/var/tmp/dorvan.deb' <"$1"
  guest dpkg -i /var/tmp/dorvan.deb 2>&1 || fail "dpkg -i $(basename "$1")"
}

# Links: lanN to a DHCP server of its own, made again after a removal:
# dnsmasq (leases of 2 minutes), or kea with leases of 10 seconds, renewed
# every 5 seconds. kea's links end in a server namespace of their own:
# kea and dnsmasq cannot both hold port 67 in one.
KEA_NS=${SERVER_NS}k
sandbox_ns_add "$KEA_NS"
add_link() { # N [NAME [dnsmasq|kea]]: the interface lanN, or NAME with lanN as its alternative name
  local n=$1 name=${2:-lan$1} server=${3:-dnsmasq} pidfile=$SANDBOX_DIR/dnsmasq$1.pid
  local SERVER_NS=$SERVER_NS
  [ "$server" = dnsmasq ] || SERVER_NS=$KEA_NS
  [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null && wait_for 10 dnsmasq_gone "$pidfile"
  rm -f "$pidfile"
  ip link add "$name" index $((100 + n)) netns "$CLIENT_NS" type veth \
     peer name "srv$n" index $((200 + n)) netns "$SERVER_NS"
  [ "$name" = "lan$n" ] || ip -n "$CLIENT_NS" link property add dev "$name" altname "lan$n"
  ip -n "$SERVER_NS" addr add "10.77.$n.1/24" dev "srv$n"
  ip -n "$SERVER_NS" link set "srv$n" up
  ip -n "$CLIENT_NS" link set "$name" up
  if [ "$server" = kea ]; then
    sandbox_kea "$n" 10 || fail "kea $n did not start: $(cat "$SANDBOX_DIR/kea$n.out")"
    return
  fi
  sandbox_dnsmasq "$n" --no-ping
  wait_for 5 test -s "$pidfile" || fail "dnsmasq $n did not start"
}
dnsmasq_gone() { ! kill -0 "$(cat "$1")" 2>/dev/null; }
# An outage: lanN's server stopped, and started again on the same link
# with what it leased (kea's log of each run is kept).
server_pid() { # N
  if [ -f "$SANDBOX_DIR/kea$1.json" ]; then pgrep -f "kea-dhcp4 -c $SANDBOX_DIR/kea$1.json"; else cat "$SANDBOX_DIR/dnsmasq$1.pid"; fi
}
pid_gone() { ! kill -0 "$1" 2>/dev/null; }
server_stop() { # N
  local pid
  pid=$(server_pid "$1")
  [ -n "$pid" ] || fail "no server for lan$1"
  kill "$pid"
  wait_for 10 pid_gone "$pid" || fail "the server of lan$1 did not end"
  rm -f "$SANDBOX_DIR/dnsmasq$1.pid"
}
server_start() { # N
  if [ -f "$SANDBOX_DIR/kea$1.json" ]; then
    mv "$SANDBOX_DIR/kea$1.log" "$SANDBOX_DIR/kea$1.log.$SECONDS"
    SERVER_NS=$KEA_NS sandbox_kea "$1" 10 || fail "kea $1 did not start again: $(cat "$SANDBOX_DIR/kea$1.out")"
  else
    sandbox_dnsmasq "$1" --no-ping
  fi
}
kea_log() { cat "$SANDBOX_DIR/kea$1.log"* 2>/dev/null; } # N: every run's
releases() { kea_log "$1" | grep -c DHCP4_RELEASE; }
del_link() { ip -n "$CLIENT_NS" link del "$1"; }
# The processes in dorvan.service's control group.
daemon_count() { cat "$GUEST_CGROUP/system.slice/dorvan.service/cgroup.procs" 2>/dev/null | wc -l; }
# The daemon's log since its latest start.
log_since_start() { guest sh -c "awk '/----- dorvan daemon started -----/ {n = 0} {l[++n] = \$0} END {for (i = 1; i <= n; i++) print l[i]}' /var/log/dorvan/dorvan.log"; }
bound_since_start() { log_since_start | grep -q " lan$1 : BOUND state\$"; }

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
security_score() { guest systemd-analyze security --no-pager "$1" 2>&1 | sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p'; }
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

# --- lan0 and lan1 at boot ------------------------------------------------------
echo "== udev: lan0 and lan1 enabled, reboot"
add_link 1 lan1 kea
guest systemctl enable dorvan@lan1.service 2>&1
# A service that waits for the network as the manual says: it sees the
# leases, on this boot and the next ones.
guest sh -c 'cat >/etc/systemd/system/online-probe.service <<EOF
[Unit]
Wants=network-online.target
After=network-online.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c "ip -4 -o addr show >/run/online-probe"
[Install]
WantedBy=multi-user.target
EOF
systemctl enable online-probe.service 2>&1'
probe_done() { guest test -f /run/online-probe && is_state inactive online-probe.service; }
guest_halt
guest_boot udev
wait_for 60 probe_done || fail "online-probe did not run: $(state online-probe.service)"
for n in 0 1; do
  guest grep -q " lan$n .* 10\.77\.$n\." /run/online-probe || fail "online-probe saw no lease of lan$n: $(guest cat /run/online-probe)"
done
echo "a service after network-online.target saw lan0 and lan1 leased"
expect_lease 0
expect_lease 1
[ "$(daemon_count)" = 1 ] || fail "dorvan.service holds $(daemon_count) processes"
echo "booted in ${BOOT_SECONDS}s: lan0 $(lan_addr 0), lan1 $(lan_addr 1), one daemon"

# --- outages: the leases come back with their servers -----------------------
# Whatever happens to the units while both servers are down (a boot, a
# restart of dorvan, a kill, a crash loop up to the start limit), the
# daemon runs and asks, and both links are leased within 10 s of their
# servers' return, with no command typed; the units go active by
# themselves. Each unit waits 5 s here, so that each outage outlasts it:
# the units give up once and start again, as with a server slower than
# their wait. lan1's server is kea, which gives a client that did not
# release the address it had.
unit_wait=5
guest sh -c "mkdir -p /etc/systemd/system/dorvan@.service.d &&
  printf '[Service]\nEnvironment=DORVAN_UNIT_WAIT=$unit_wait\n' >/etc/systemd/system/dorvan@.service.d/wait.conf &&
  systemctl daemon-reload"
lan1_before=$(lan_addr 1) releases_before=$(releases 1)
# A restart of dorvan while the servers answer keeps the address: no
# DHCPRELEASE, the same address again.
guest systemctl restart dorvan.service
wait_for 30 bound_since_start 1 || fail "no lease for lan1 after the restart: $(log_since_start)"
expect_state active dorvan@lan1.service
[ "$(lan_addr 1)" = "$lan1_before" ] || fail "lan1 holds '$(lan_addr 1)' after systemctl restart dorvan, not $lan1_before"
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE at the restart: $(kea_log 1 | grep DHCP4_RELEASE)"
echo "systemctl restart dorvan: lan1 holds $(lan_addr 1) as before, no DHCPRELEASE"
# What the daemon's status line says of lanN ("lan0 BOUND 10.77.0.98").
status_of() { guest systemctl show -p StatusText --value dorvan.service | tr ';' '\n' | sed -n "s/^ *\(lan$1 [A-Z]*\( [0-9][0-9.]*\)\{0,1\}\).*/\1/p"; }
# The daemon holds a lease for lanN, and lanN its address. (While the
# servers are down an address may stay a while after the daemon lost its
# lease: the daemon's exchanges take turns, and each clears its link's
# address first.)
holds_lease() { [[ $(status_of "$1") =~ ^lan$1\ (BOUND|RENEWING|REBINDING)\ (10\.77\.$1\.[0-9]+)$ ]] && [[ $(lan_addr "$1") = "${BASH_REMATCH[2]}/24" ]]; }
asks() { [[ $(status_of "$1") = "lan$1 INIT" ]]; }
both_leased() { holds_lease 0 && holds_lease 1; }
# kill -9 of dorvan.service's daemon (never of "0", the caller's group).
kill_daemon() {
  local pid
  pid=$(daemon_pid)
  [ "$pid" -gt 0 ] 2>/dev/null || fail "dorvan.service has no daemon to kill: $(state dorvan.service)"
  guest bash -c "kill -9 $pid"
}
# outage_ends: the units have given up once and wait again (the daemon
# runs); then the servers come back.
outage_ends() { # CURSOR
  local n
  for n in 0 1; do
    wait_for $((unit_wait + 20)) said_since "$1" "dorvan@lan$n.service" "^No lease for lan$n yet" \
      || fail "dorvan@lan$n did not give up once: $(state "dorvan@lan$n.service") $(journal -u "dorvan@lan$n.service" | tail -5)"
    wait_for 10 unit_waits "$n" || fail "dorvan@lan$n is $(state "dorvan@lan$n.service") without a lease"
    asks "$n" || fail "the daemon says '$(status_of "$n")' of lan$n while its server is down"
    expect_monitor "$n" no
  done
  expect_state active dorvan.service
  server_start 0
  server_start 1
  local back=$SECONDS
  wait_for 10 both_leased || fail "10 s after the servers came back, lan0 holds '$(lan_addr 0)', lan1 '$(lan_addr 1)', the daemon says '$(status_of 0)', '$(status_of 1)':
$(journal -n 40)"
  for n in 0 1; do
    expect_state active "dorvan@lan$n.service"
    expect_monitor "$n" yes
  done
  no_failed
  echo "leased again within $((SECONDS - back)) s: lan0 $(lan_addr 0), lan1 $(lan_addr 1); units active"
}

echo "== udev: a boot while both servers are down"
# (The guest's boots share the host's boot ID: the journal of this boot
# is the one after the cursor.)
since=$(cursor)
guest_halt
server_stop 0
server_stop 1
guest_boot udev
# network-online.target waited for the units' first wait, no longer.
wait_for 60 probe_done || fail "online-probe did not run: $(state online-probe.service)"
online=$(guest systemctl show -p ActiveEnterTimestampMonotonic --value network-online.target)
for n in 0 1; do
  started=$(journal --after-cursor="$since" -o short-monotonic -u "dorvan@lan$n.service" | sed -n 's/^\[ *\([0-9]*\)\.\([0-9]*\)\].*Starting dorvan@.*/\1\2/p' | head -1)
  [ -n "$started" ] && [ -n "$online" ] || fail "no start of dorvan@lan$n or of network-online.target"
  held=$(((online - started) / 1000000))
  echo "network-online.target came ${held}s after dorvan@lan$n started (its wait: ${unit_wait}s)"
  [ "$held" -le $((unit_wait + 10)) ] || fail "network-online.target was held ${held}s by dorvan@lan$n:
$(journal --after-cursor="$since" -o short-monotonic -u "dorvan@lan$n.service" -u network-online.target | head -40)"
done
outage_ends "$since"
[ "$(lan_addr 1)" = "$lan1_before" ] || fail "lan1 holds '$(lan_addr 1)' after the reboot, not $lan1_before"
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE: $(kea_log 1 | grep DHCP4_RELEASE)"
echo "after the reboot lan1 holds $(lan_addr 1) as before; kea saw no DHCPRELEASE"

for what in "systemctl restart dorvan.service" "kill -9 the daemon" "a crash loop up to the start limit"; do
  echo "== udev: $what while both servers are down"
  server_stop 0
  server_stop 1
  since=$(cursor)
  case $what in
  systemctl*) guest systemctl --no-block restart dorvan.service ;;
  kill*) kill_daemon ;;
  *)
    # A daemon that crashes at every start (here a drop-in whose program
    # does) is started again until systemd's start limit; then the fault
    # is mended.
    guest sh -c 'mkdir -p /run/systemd/system/dorvan.service.d &&
      printf "[Service]\nExecStart=\nExecStart=/bin/sh -c \"kill -SEGV \$\$\$\$\"\n" >/run/systemd/system/dorvan.service.d/crash.conf &&
      systemctl daemon-reload'
    kill_daemon
    # (systemd 252 keeps the crash's result, "signal", and says so.)
    limit_hit() { journal --after-cursor="$since" | grep -q "^dorvan.service: Start request repeated too quickly"; }
    wait_for 30 limit_hit || fail "no start limit: $(guest systemctl status --no-pager dorvan.service 2>&1 | head -5)
$(journal --after-cursor="$since" -o short-monotonic -u dorvan.service -u dorvan@lan0.service | grep -v 'dorvan\[[0-9]*\]:  ' | tail -40)"
    kills=$(guest systemctl show -p NRestarts --value dorvan.service)
    guest sh -c 'rm -r /run/systemd/system/dorvan.service.d && systemctl daemon-reload'
    echo "dorvan.service: start request repeated too quickly after $kills restarts"
    expect_monitor 0 no
    expect_monitor 1 no
    # Meanwhile each unit names the cause.
    for n in 0 1; do
      wait_for $((unit_wait + 20)) said_since "$since" "dorvan@lan$n.service" "^No daemon for lan$n: dorvan.service is failed" \
        || fail "dorvan@lan$n did not say why: $(journal -u "dorvan@lan$n.service" | tail -5)"
    done
    # The units start it again once the limit allows.
    wait_for 60 is_state active dorvan.service || fail "dorvan.service stays $(state dorvan.service): $(journal -n 30)"
    echo "dorvan.service runs again"
    ;;
  esac
  outage_ends "$since"
done
[ "$(releases 1)" = "$releases_before" ] || fail "kea saw a DHCPRELEASE: $(kea_log 1 | grep DHCP4_RELEASE)"
# A stop by hand releases.
guest systemctl stop dorvan@lan1.service
[ -z "$(lan_addr 1)" ] || fail "lan1 holds $(lan_addr 1) after systemctl stop dorvan@lan1"
wait_for 10 eval '[ "$(releases 1)" -gt "$releases_before" ]' || fail "no DHCPRELEASE in kea's log after systemctl stop dorvan@lan1"
echo "systemctl stop dorvan@lan1: released ($(kea_log 1 | grep -m1 -o 'DHCP4_RELEASE.*'))"
guest systemctl start dorvan@lan1.service
expect_lease 1
guest sh -c 'rm -r /etc/systemd/system/dorvan@.service.d && systemctl daemon-reload'

# --- a renewal; the leases' name servers to resolvconf and systemd-resolved ---
# lan1's lease (kea, 10 seconds) is renewed under the units' hardening
# while the checks of resolvconf run: the journal's lines and the lease
# file's times. The journal from here on:
section_start=$SECONDS
cursor=$(guest journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
[ -n "$cursor" ] || fail "no journal cursor"
lease_value() { guest sh -c ". /run/dorvan/lan$1.lease && echo \"\$$2\""; } # N KEY
renewal_from=$(guest cat /run/dorvan/lan1.lease)
renewal_obtained=$(lease_value 1 OBTAINED) renewal_t1=$(lease_value 1 T1)
renewed() {
  journal -u dorvan.service --after-cursor="$cursor" | sed -n '/^lan1 : RENEWING state$/,$p' >"$SANDBOX_DIR/renewal"
  grep -q '^lan1 : Sending DHCPREQUEST(xid [0-9a-f]*) message to 10\.77\.1\.1\.\.\.$' "$SANDBOX_DIR/renewal" &&
    grep -qx 'lan1 : BOUND state' "$SANDBOX_DIR/renewal" &&
    [ "$(lease_value 1 OBTAINED)" -gt "$renewal_obtained" ] && [ "$(lease_value 1 T1)" -gt "$renewal_t1" ]
}

echo "== udev: resolvconf, dorvan-dns@resolvconf.service"
# The guest's resolv.conf is a copy of the host's: resolvconf would keep
# its servers as a record of their own.
guest sh -c ': >/etc/resolv.conf && dpkg -i /var/cache/dorvan-test/resolvconf/*.deb' >"$SANDBOX_DIR/dpkg.out" 2>&1 \
  || fail "installing resolvconf: $(cat "$SANDBOX_DIR/dpkg.out")"
# /etc/resolv.conf as resolvconf makes it: the name servers in order, then
# the search domains.
resolv_conf() { guest sed -n 's/^\(nameserver\|search\) //p' /etc/resolv.conf | tr '\n' ' '; }
resolv_conf_is() { [ "$(resolv_conf)" = "$1" ]; }
expect_resolv_conf() {
  wait_for 10 resolv_conf_is "$1" || fail "/etc/resolv.conf holds '$(resolv_conf)', not '$1':
$(guest ls -l /etc/resolv.conf; guest resolvconf -l; guest ls -l /run/dorvan
guest systemctl status --no-pager dorvan-dns@resolvconf.service 2>&1
journal -u dorvan-dns@resolvconf.service | tail -20)"
}
# Without the recipe the leases' servers are in the resolver file only.
! guest grep -q 10.77 /etc/resolv.conf || fail "/etc/resolv.conf has the leases' servers before the recipe"
guest systemctl enable --now dorvan-dns@resolvconf.service 2>&1
expect_resolv_conf "10.77.0.1 10.77.0.2 10.77.1.1 test0.example kea1.example "
echo "/etc/resolv.conf lists $(resolv_conf)"
echo "systemd-analyze security dorvan-dns@resolvconf.service: $(security_score dorvan-dns@resolvconf.service)"
wait_for 20 renewed || fail "no renewal of lan1: $(journal -u dorvan.service --after-cursor="$cursor" | grep lan1)
lease file before: $renewal_from
now: $(guest cat /run/dorvan/lan1.lease)"
grep -E '^lan1 : (RENEWING|BOUND) state$' "$SANDBOX_DIR/renewal" | head -2
echo "lan1.lease: OBTAINED $renewal_obtained -> $(lease_value 1 OBTAINED), T1 $renewal_t1 -> $(lease_value 1 T1)"
[[ $(lan_addr 1) =~ ^10\.77\.1\. ]] || fail "lan1 holds '$(lan_addr 1)' after the renewal"
# A released lease takes its name servers and its domain with it: the
# unit's stop releases.
guest systemctl stop dorvan@lan1.service
expect_resolv_conf "10.77.0.1 10.77.0.2 test0.example "
[ -z "$(lan_addr 1)" ] || fail "lan1 holds $(lan_addr 1) after its unit's stop"
echo "lan1 released: /etc/resolv.conf lists $(resolv_conf)"
no_failed
# lan1 set to /iponly through its unit: the address only; no route, no
# resolver file line, nothing for resolvconf (nor, below, for
# systemd-resolved).
# (The resolver file keeps what the latest full lease wrote; an /iponly
# lease writes nothing to it.)
resolv2_was=$(guest stat -c %i /run/dorvan/RESOLV2)
guest sh -c 'mkdir -p /etc/systemd/system/dorvan@lan1.service.d &&
  printf "[Service]\nEnvironment=DORVAN_IPONLY=yes\n" >/etc/systemd/system/dorvan@lan1.service.d/iponly.conf &&
  systemctl daemon-reload && systemctl start dorvan@lan1.service'
expect_lease 1
expect_state active dorvan@lan1.service
expect_monitor 1 yes
[ "$(lease_value 1 IPONLY)" = yes ] || fail "lan1.lease: $(guest cat /run/dorvan/lan1.lease)"
! in_client ip route show default | grep -q 'dev lan1' || fail "a default route through the /iponly lan1: $(in_client ip route)"
[ "$(guest stat -c %i /run/dorvan/RESOLV2)" = "$resolv2_was" ] || fail "the /iponly lease wrote the resolver file: $(guest cat /run/dorvan/RESOLV2)"
# (What the unit's next look does, now.)
guest env RUNTIME_DIRECTORY=/run/dorvan-dns/resolvconf ETC=/run/dorvan /usr/lib/dorvan/dorvan-dns resolvconf once \
  || fail "dorvan-dns resolvconf once"
expect_resolv_conf "10.77.0.1 10.77.0.2 test0.example "
! guest resolvconf -l 2>/dev/null | grep -q 10.77.1 || fail "resolvconf holds lan1's servers: $(guest resolvconf -l)"
echo "lan1 /iponly through its unit: $(lan_addr 1), no route, nothing in RESOLV2 or resolvconf"

echo "== udev: systemd-resolved instead, dorvan-dns@resolved.service"
guest systemctl disable --now dorvan-dns@resolvconf.service 2>&1
guest sh -c 'dpkg --purge resolvconf && dpkg -i /var/cache/dorvan-test/systemd-resolved/*.deb' >"$SANDBOX_DIR/dpkg.out" 2>&1 \
  || fail "resolvconf to systemd-resolved: $(cat "$SANDBOX_DIR/dpkg.out")"
# Installed on a running system, systemd-resolved may miss its name on the
# bus: D-Bus can read the package's bus policy before the package's user
# exists. A reload of D-Bus and a restart of resolved, as a boot would.
guest sh -c 'systemctl reload dbus.service && systemctl restart systemd-resolved.service' \
  || fail "systemd-resolved: $(journal -u systemd-resolved.service -u dbus.service | tail -20)"
resolved_serves() { guest busctl --timeout=2 call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.DBus.Peer Ping >/dev/null 2>&1; }
wait_for 10 resolved_serves || fail "systemd-resolved is not on the bus: $(journal -u systemd-resolved.service -u dbus.service | tail -20)"
# What systemd-resolved holds for a link: "resolvectl dns lanN" prints
# "Link 5 (lanN): 10.77.0.1 10.77.0.2".
resolved_link() { guest resolvectl "$1" "lan$2" 2>&1 | sed -n "s/^Link [0-9]* (lan$2): *//p"; } # dns|domain N
resolved_holds() { [ "$(resolved_link dns "$1")" = "$2" ] && [ "$(resolved_link domain "$1")" = "$3" ]; } # N SERVERS DOMAIN
expect_resolved() { # N SERVERS DOMAIN
  wait_for 10 resolved_holds "$@" || fail "systemd-resolved holds '$(resolved_link dns "$1")' '$(resolved_link domain "$1")' for lan$1, not '$2' '$3':
$(guest resolvectl status 2>&1; journal -u dorvan-dns@resolved.service | tail -20)"
}
[ -z "$(resolved_link dns 0)$(resolved_link dns 1)" ] || fail "systemd-resolved has the leases' servers before the recipe"
guest systemctl enable --now dorvan-dns@resolved.service 2>&1
# The /iponly lan1: nothing for systemd-resolved either. Then lan1 as
# before: its unit stopped (a release) and started without the setting.
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
[ -z "$(resolved_link dns 1)$(resolved_link domain 1)" ] || fail "systemd-resolved holds the /iponly lan1's $(resolved_link dns 1) $(resolved_link domain 1)"
guest sh -c 'systemctl stop dorvan@lan1.service && rm -r /etc/systemd/system/dorvan@lan1.service.d &&
  systemctl daemon-reload && systemctl start dorvan@lan1.service'
expect_lease 1
# Each link its own servers and domain.
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
expect_resolved 1 10.77.1.1 kea1.example
echo "lan0: $(resolved_link dns 0) ($(resolved_link domain 0)); lan1: $(resolved_link dns 1) ($(resolved_link domain 1))"
# A release typed in a shell: the unit says what happened, and stays so
# until it is started again.
guest dorvan /rel lan1 >/dev/null
expect_resolved 1 "" ""
expect_resolved 0 "10.77.0.1 10.77.0.2" test0.example
echo "lan1 released: systemd-resolved holds no servers for it, lan0's stay"
expect_state failed dorvan@lan1.service
journal -p err -u dorvan@lan1.service | grep -q "^lan1 was released outside its unit (dorvan /rel lan1)" \
  || fail "no reason for the release: $(journal -u dorvan@lan1.service | tail -5)"
expect_monitor 1 no
guest systemctl restart dorvan@lan1.service
expect_lease 1
expect_monitor 1 yes
no_failed
echo "renewal and name servers: $((SECONDS - section_start)) s"

# --- lan0 goes away and comes back ---------------------------------------------
echo "== udev: lan0 goes away and comes back"
del_link lan0
expect_state inactive dorvan@lan0.service
expect_state active dorvan.service
add_link 0
expect_state active dorvan@lan0.service
expect_lease 0
expect_state active dorvan@lan1.service
no_failed
echo "lan0 back with $(lan_addr 0)"

# --- boot without the interfaces ------------------------------------------------
echo "== udev: boot without lan0 and lan1"
guest_halt
del_link lan0
del_link lan1
guest_boot udev
jobs=$(guest systemctl list-jobs --no-legend)
[ -z "$jobs" ] || fail "jobs still wait after the boot: $jobs"
[ "$(guest systemctl is-system-running)" = running ] || fail "the system is $(guest systemctl is-system-running)"
expect_state inactive dorvan@lan0.service
wait_for 20 probe_done || fail "online-probe did not run: $(state online-probe.service)"
echo "booted in ${BOOT_SECONDS}s, no job waiting"
add_link 0
expect_state active dorvan@lan0.service
expect_lease 0
echo "lan0 added later: $(lan_addr 0)"

# --- upgrade, remove, purge -----------------------------------------------------
echo "== udev: upgrade to $version+1"
old=$(daemon_pid)
out=$(install_deb "$deb_next"); echo "$out"
grep -q "restart it with" <<<"$out" || fail "the upgrade does not say that the old daemon runs on"
[ "$(daemon_pid)" = "$old" ] || fail "the daemon changed: $old, now $(daemon_pid)"
expect_state active dorvan@lan0.service
expect_lease 0
echo "== udev: remove and purge"
guest ln -sf /run/dorvan/RESOLV2 /etc/resolv.conf
guest dpkg -r dorvan 2>&1 || fail "dpkg -r"
expect_state inactive dorvan.service
expect_state inactive dorvan@lan0.service
expect_state inactive dorvan-dns@resolved.service
[ "$(daemon_count)" = 0 ] || fail "a daemon still runs after the removal"
# The removal gives the units' leases back.
[ -z "$(lan_addr 0)" ] || fail "lan0 holds '$(lan_addr 0)' after the removal"
no_failed
echo "== udev: install again, remove and purge"
install_deb "$deb_next"
expect_state active dorvan@lan0.service
# The removal stopped the enabled name-server unit; it runs again.
expect_state active dorvan-dns@resolved.service
wait_for 30 bound_since_start 0 || fail "no lease after the reinstall: $(log_since_start)"
expect_lease 0
guest dpkg -r dorvan 2>&1 || fail "dpkg -r"
expect_state inactive dorvan@lan0.service
[ -z "$(lan_addr 0)" ] || fail "lan0 holds '$(lan_addr 0)' after the removal"
guest dpkg --purge dorvan 2>&1 || fail "dpkg --purge"
guest test -f /run/dorvan/RESOLV2 || fail "the purge removed the resolver file that /etc/resolv.conf links to"
! guest test -e /var/log/dorvan || fail "/var/log/dorvan left after the purge"
left=$(guest find /etc/systemd /lib/systemd /lib/udev -name '*dorvan*')
[ -z "$left" ] || fail "left after the purge: $left"
guest_halt

# --- lan0 as the alternative name of eth7 -----------------------------------------
echo "== udev: lan0 as the alternative name of eth7"
del_link lan0
add_link 0 eth7
guest_new altname
guest_boot udev
install_deb "$deb" >/dev/null
guest systemctl enable dorvan@lan0.service 2>&1
guest_halt
guest_boot udev
expect_state active dorvan@lan0.service
path=$(guest systemctl show -p SysFSPath --value sys-subsystem-net-devices-lan0.device)
[[ $path = */net/eth7 ]] || fail "sys-subsystem-net-devices-lan0.device is '$path'"
eth7_addr() { in_client ip -4 -o addr show dev eth7 | awk '{print $4}'; }
eth7_leased() { [[ $(eth7_addr) =~ ^10\.77\.0\. ]]; }
wait_for 30 eth7_leased || fail "eth7 holds '$(eth7_addr)'"
echo "sys-subsystem-net-devices-lan0.device is $path; eth7 holds $(eth7_addr)"
del_link eth7
expect_state inactive dorvan@lan0.service
# The last interface unit has stopped: the daemon with it.
expect_state inactive dorvan.service
no_failed
guest_halt

# --- a container without udev ---------------------------------------------------------
echo "== nspawn (a container: /sys read-only, no udev): enable --now, reboot"
add_link 0
guest_new container
guest_boot nspawn
install_deb "$deb" >/dev/null
guest systemctl enable --now dorvan@lan0.service 2>&1
expect_lease 0
guest_halt
guest_boot nspawn
expect_state active dorvan@lan0.service 40
expect_lease 0
[ "$(guest systemctl is-system-running)" = running ] || fail "the system is $(guest systemctl is-system-running)"
no_failed
echo "booted in ${BOOT_SECONDS}s: lan0 $(lan_addr 0)"
guest_halt
echo PASS
