# A small Debian system under a real systemd, booted by a test in
# namespaces of its own (net.boot). Sourced after sandbox.sh:
#   source "$(dirname "$0")/../lib/guest.sh"
#   guest_setup GUEST_ROOT   the system (boot_guest.sh makes it once per
#                            build directory); skips the test (77) without
#                            a writable cgroup2 hierarchy
#   sandbox_init; trap guest_teardown EXIT
#   guest_new NAME           a fresh system (its own overlay layer)
#   guest_boot udev|nspawn   boots it and waits until it is up
#   guest CMD...             runs CMD in the guest, as root at a shell would
#   guest_halt               shuts it down and waits
# Two kinds of boot:
#   udev    systemd as PID 1 (guest_start.sh) in a PID, mount, UTS, IPC
#           and cgroup namespace of its own, inside the sandbox's client
#           network namespace; /sys writable and udev running, as on a
#           host: device units come and go with the interfaces;
#   nspawn  systemd-nspawn -b, a container: /sys read-only and no udev.
# Each boot runs on an overlay of the system, so nothing reaches the
# host. Below them, the checks on the guest's units and journal (state,
# expect_state, journal, cursor, said_since, no_failed, install_deb,
# security_score).

GUEST_START=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/guest_start.sh

# guest_setup GUEST_ROOT: the cgroup hierarchies that the guests run in,
# and the system, with what every boot of it needs.
guest_setup() {
  GUEST_ROOT=$1
  GUEST_HIERARCHY=/sys/fs/cgroup/unified
  [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] && GUEST_HIERARCHY=/sys/fs/cgroup
  [ -w "$GUEST_HIERARCHY/cgroup.procs" ] || { echo "SKIP: no writable cgroup2 hierarchy"; exit 77; }
  # systemd-nspawn also uses systemd's own hierarchy of a hybrid host.
  GUEST_NSPAWN_HIERARCHIES=$GUEST_HIERARCHY
  [ "$GUEST_HIERARCHY" = /sys/fs/cgroup ] || GUEST_NSPAWN_HIERARCHIES="$GUEST_HIERARCHY /sys/fs/cgroup/systemd"

  bash "$(dirname "${BASH_SOURCE[0]}")/boot_guest.sh" "$GUEST_ROOT" || fail "no guest system"
  # udev may look at the network devices of its namespace only: the rest of
  # /sys is the host's.
  mkdir -p "$GUEST_ROOT/etc/systemd/system/systemd-udev-trigger.service.d"
  cat >"$GUEST_ROOT/etc/systemd/system/systemd-udev-trigger.service.d/net-only.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-udevadm trigger --type=subsystems --action=add --subsystem-match=net
ExecStart=-udevadm trigger --type=devices --action=add --subsystem-match=net
EOF
  # A login on the console is of no use here.
  ln -sf /dev/null "$GUEST_ROOT/etc/systemd/system/console-getty.service"
  echo dorvan-guest >"$GUEST_ROOT/etc/hostname"
}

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
  GUEST_CGROUP=$GUEST_HIERARCHY/$name
  local joined=()
  for hierarchy in $([ "$kind" = nspawn ] && echo "$GUEST_NSPAWN_HIERARCHIES" || echo "$GUEST_HIERARCHY"); do
    mkdir "$hierarchy/$name"
    guest_cgroups+=("$hierarchy/$name")
    joined+=("$hierarchy/$name")
  done
  if [ "$kind" = udev ]; then
    bash -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
      exec ip netns exec "$2" unshare --pid --mount --uts --ipc --cgroup --fork --kill-child bash "$3" --pid1 "${@:4}"' \
      boot "${joined[*]}" "$CLIENT_NS" "$GUEST_START" "$GUEST_ROOT" "$GUEST/upper" "$GUEST/work" "$GUEST/root" "$GUEST/console" \
      >>"$GUEST/boot.out" 2>&1 &
  else
    bash -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs"; done
      exec unshare --mount bash "$2" --nspawn "${@:3}"' \
      boot "${joined[*]}" "$GUEST_START" "$GUEST_ROOT" "$GUEST/upper" "$GUEST/work" "$GUEST/root" "$CLIENT_NS" \
      >>"$GUEST/console" 2>&1 </dev/null &
  fi
  GUEST_BOOTER=$!
  sandbox_bg_pid "$GUEST_BOOTER"
  # (Some twenty programs and mounts come first: on a busy host they took
  # over 20 s. The limit only ends a hang.)
  wait_for 60 guest_started || fail "the guest's PID 1 did not start: $(cat "$GUEST/boot.out" "$GUEST/console")"
  GUEST_BOOT_START=$SECONDS
  wait_for 60 guest_up || fail "the guest did not come up: $(guest systemctl list-jobs 2>&1; tail -20 "$GUEST/console")"
  GUEST_BOOT_SECONDS=$((SECONDS - GUEST_BOOT_START))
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
# guest_teardown: the test's EXIT trap: the guest killed, its cgroups
# removed, then the sandbox's own teardown.
guest_teardown() {
  local cg
  [ -n "$GUEST_PID" ] && kill -9 "$GUEST_PID" 2>/dev/null
  for cg in "${guest_cgroups[@]}"; do
    wait_for 10 remove_cgroup "$cg"
  done
  sandbox_teardown
}

# Checks on the guest.
state() { guest systemctl show -p ActiveState --value "$1"; }
is_state() { [ "$(state "$2")" = "$1" ]; }
expect_state() { # STATE UNIT
  wait_for "${3:-20}" is_state "$1" "$2" || fail "$2 is $(state "$2"), not $1:
$(guest systemctl status --no-pager "$2" 2>&1 | tail -15)"
}
cursor() { guest journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
said_since() { journal --after-cursor="$1" -u "$2" | grep -q "$3"; } # CURSOR UNIT TEXT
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
# systemd's rating of a unit's hardening (lower is better).
security_score() { guest systemd-analyze security --no-pager "$1" 2>&1 | sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p'; }
