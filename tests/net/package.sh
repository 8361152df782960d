#!/usr/bin/env bash
# The Debian package from end to end, without touching this host: cpack
# builds dorvan_<version>_<arch>.deb from the build tree, lintian checks it,
# and it is installed into a throwaway copy of this system (an overlay over
# / in a mount namespace of its own, inside the sandbox's client network
# namespace). There the installed files alone obtain leases from dnsmasq:
# once as the systemd units run dorvan, once as a user at a shell would.
# (net.boot runs the units under a real systemd.)
# Then the package is purged and the overlay must show nothing left.

# ---------------------------------------------------------------------------
# Inside the throwaway root's mount namespace (the second half of this file
# runs this part through unshare).
if [ "${1:-}" = --inside ]; then
  set -u
  layers=$2 deb=$3
  fail() { echo "FAIL: $*" >&2; exit 1; }
  root=$layers/root
  unit=$root/lib/systemd/system/dorvan.service
  iface_unit=$root/lib/systemd/system/dorvan@.service
  mount -t tmpfs -o mode=0755 dorvan-package "$layers" || fail "tmpfs"
  mkdir "$layers/upper" "$layers/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root" \
    || fail "cannot mount the overlay"
  mount -t proc proc "$root/proc"
  mount --bind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  cp "$deb" "$root/tmp/"
  debname=$(basename "$deb")

  # Runs a command in the root with a clean environment; extra VAR=value
  # words go before the command.
  in_root() { chroot "$root" /usr/bin/env -i LC_ALL=C "$@"; }
  sys_path=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  lan0_addr() { ip -4 -o addr show dev lan0 | awk '{print $4}'; }
  # The daemon of this network namespace (other tests run theirs beside).
  daemon_pid() {
    local f p net
    net=$(readlink /proc/self/ns/net)
    for f in $(grep -lzx "I'm_daemon" /proc/[0-9]*/cmdline 2>/dev/null); do
      p=${f#/proc/}; p=${p%/cmdline}
      [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$net" ] && { echo "$p"; return; }
    done
  }
  daemon_gone() { [ -z "$(daemon_pid)" ]; }
  wait_for() {
    local limit=$1; shift
    local end=$((SECONDS + limit))
    until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
  }
  expect_line() { # TEXT OUTPUT WHAT
    grep -qxF "$1" <<<"$2" || fail "$3: no line '$1' in:
$2"
  }

  echo "== dpkg -i $debname"
  in_root $sys_path dpkg -i "/tmp/$debname" || fail "dpkg -i"
  for f in /usr/sbin/dorvan /usr/sbin/ifconfig.exe; do [ -x "$root$f" ] || fail "$f not installed"; done
  [ -f "$unit" ] && [ -f "$iface_unit" ] || fail "no units installed"
  [ "$(in_root $sys_path man -w dorvan)" = /usr/share/man/man8/dorvan.8.gz ] || fail "man -w dorvan"
  warnings=$(in_root $sys_path MANWIDTH=80 man --warnings dorvan 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man dorvan warns: $warnings"
  # A template is verified as one of its instances.
  cp "$iface_unit" "$root/tmp/dorvan@lan0.service"
  cp "$root/lib/systemd/system/dorvan-dns@.service" "$root/tmp/dorvan-dns@resolved.service"
  verify=$(in_root $sys_path systemd-analyze verify /lib/systemd/system/dorvan.service \
             /tmp/dorvan@lan0.service /tmp/dorvan-dns@resolved.service 2>&1)
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  rm "$root/tmp/dorvan@lan0.service" "$root/tmp/dorvan-dns@resolved.service"

  # The name-server script passes on only well-formed name servers and
  # domains, and runs nothing of a lease file: stand-ins for resolvconf,
  # resolvectl and ip record what they are asked.
  dns=$root/tmp/dns
  mkdir -p "$dns/bin" "$dns/leases"
  for tool in resolvconf resolvectl ip; do
    printf '#!/bin/sh\n[ "${0##*/}" = ip ] || echo "${0##*/} $*" >>/tmp/dns/calls\n[ "$1" != -a ] || cat >>/tmp/dns/calls\n' \
      >"$dns/bin/$tool"
    chmod +x "$dns/bin/$tool"
  done
  printf "ADDRESS=10.77.0.57\nDNS='10.77.0.1 10.77.0.2'\nDOMAIN='test0.example'\n" >"$dns/leases/lan0.lease"
  printf "DNS='10.0.0.1 256.1.1.1 01.2.3.4 1.2.3 1.2.3.4.5 \$(touch /tmp/dns/ran) 1111.1.1.1 -1.2.3.4 10.0.0.2'\n" >"$dns/leases/lan1.lease"
  printf "DOMAIN='-x a;b * ok.example .bad x..y ~route \`touch /tmp/dns/ran\`'\n" >>"$dns/leases/lan1.lease"
  printf "DNS='nonsense 10.0.0.3.'\nDOMAIN='no-server.example'\n" >"$dns/leases/lan2.lease"
  # A lease asked for with /iponly: nothing of it is passed on.
  printf "ADDRESS=10.77.3.57\nDNS='10.77.3.1'\nDOMAIN='iponly.example'\nIPONLY=yes\n" >"$dns/leases/lan3.lease"
  dorvan_dns() { # MODE: the calls of one run
    : >"$dns/calls"
    in_root PATH=/tmp/dns/bin:/usr/bin:/bin ETC=/tmp/dns/leases RUNTIME_DIRECTORY=/tmp/dns/passed-$1 \
      /usr/lib/dorvan/dorvan-dns "$1" once || fail "dorvan-dns $1 failed: $(cat "$dns/calls")"
    cat "$dns/calls"
  }
  expect_calls() { # MODE CALLS
    local calls
    calls=$(dorvan_dns "$1")
    [ "$calls" = "$2" ] || fail "dorvan-dns $1 asked:
$calls
not:
$2"
  }
  # A table: the mode, the calls with lan0, lan1, lan2's leases, the calls
  # once lan0's lease is gone.
  while IFS='|' read -r mode calls withdrawn; do
    printf -v calls "$calls"
    expect_calls "$mode" "$calls"
    expect_calls "$mode" "" # nothing changed
    mv "$dns/leases/lan0.lease" "$dns/lan0.lease"
    expect_calls "$mode" "$withdrawn"
    mv "$dns/lan0.lease" "$dns/leases/lan0.lease"
  done <<'TABLE'
resolvconf|resolvconf -a lan0.dorvan\nnameserver 10.77.0.1\nnameserver 10.77.0.2\nsearch test0.example\nresolvconf -a lan1.dorvan\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch ok.example|resolvconf -d lan0.dorvan
resolved|resolvectl dns lan0 10.77.0.1 10.77.0.2\nresolvectl domain lan0 test0.example\nresolvectl dns lan1 10.0.0.1 10.0.0.2\nresolvectl domain lan1 ok.example|resolvectl revert lan0
TABLE
  [ ! -e "$dns/ran" ] || fail "dorvan-dns ran a command of a lease file"
  rm -r "$dns"
  # An administrator enables the unit (systemctl works on files in a root
  # without a running systemd).
  in_root $sys_path systemctl enable dorvan@lan0.service >/dev/null 2>&1 || fail "systemctl enable"
  [ -L "$root/etc/systemd/system/sys-subsystem-net-devices-lan0.device.wants/dorvan@lan0.service" ] \
    || fail "enable made no link"

  # --- As systemd runs the units: the daemon's working directory,
  # environment, directories, file mode mask, capabilities, read-only
  # system and hidden homes; the request that the interface unit's
  # `dorvan-unit watch lan0` sends (its watching asks systemd, which
  # net.boot runs), here with /wait.
  value() { sed -n "s/^$1=//p" "$unit"; }
  workdir=$(value WorkingDirectory) umask=$(value UMask)
  exec_daemon=$(value ExecStart | tr -d '"')
  grep -qx 'ExecStart=/usr/lib/dorvan/dorvan-unit watch %i' "$iface_unit" || fail "dorvan@.service: $(grep ^Exec "$iface_unit")"
  grep -qF '"$dorvan" /req "$n" $only' "$root/usr/lib/dorvan/dorvan-unit" || fail "dorvan-unit sends no request"
  exec_req="/usr/sbin/dorvan /req lan0 /wait 30"
  [ -n "$workdir" ] && [ -n "$umask" ] && [ -n "$exec_daemon" ] && [ -n "$exec_req" ] \
    || fail "a unit lacks a directive"
  mkdir -p "$root/var/log/$(value LogsDirectory)" "$root/run/$(value RuntimeDirectory)"
  caps=-all
  for c in $(value CapabilityBoundingSet); do caps+=",+$(tr 'A-Z' 'a-z' <<<"${c#CAP_}")"; done
  nnp=; [ "$(value NoNewPrivileges)" = yes ] && nnp=--no-new-privs
  readonly_dirs=; [ "$(value ProtectSystem)" = full ] && readonly_dirs="/usr /boot /etc"
  hidden_dirs=; [ "$(value ProtectHome)" = yes ] && hidden_dirs="/home /root"
  # Like systemd: a mount namespace of the unit's own, which the daemon
  # keeps until it ends.
  unit_run() {
    unshare -m --propagation private bash -c '
      root=$1 workdir=$2 caps=$3 nnp=$4 readonly_dirs=$5 hidden_dirs=$6 env=$7 umask=$8; shift 8
      for d in $readonly_dirs; do
        [ -d "$root$d" ] || continue
        { mount --bind "$root$d" "$root$d" && mount -o remount,bind,ro "$root$d"; } || exit 1
      done
      for d in $hidden_dirs; do
        [ -d "$root$d" ] || continue
        mount -t tmpfs -o ro,mode=0755 tmpfs "$root$d" || exit 1
      done
      umask "$umask"
      exec chroot "$root" /usr/bin/setpriv --bounding-set "$caps" $nnp \
        /usr/bin/env -i LC_ALL=C $env sh -c "cd \"\$0\" && exec \"\$@\"" "$workdir" "$@"
    ' unit "$root" "$workdir" "$caps" "$nnp" "$readonly_dirs" "$hidden_dirs" \
      "$sys_path $(value Environment)" "$umask" "$@"
  }
  echo "== dorvan.service: $exec_daemon (in $workdir, $(value Environment))"
  unit_run $exec_daemon >"$layers/daemon.out" 2>&1 &
  unit_daemon=$!
  wait_for 10 grep -qs ' /run/dorvan/[0-9]*-%5CPIPE%5CDORVAN$' /proc/net/unix || fail "the unit's daemon does not serve"
  echo "== dorvan@lan0.service: $exec_req"
  out=$(unit_run $exec_req 2>&1); echo "$out"
  expect_line "dorvan v0.2.0 - Very Simple DHCP Client" "$out" "unit start"
  expect_line "Configured IP address for interface lan0 successfully." "$out" "unit start"
  pid=$(daemon_pid)
  [ -n "$pid" ] || fail "no daemon running"
  [ "$(readlink "/proc/$pid/exe")" = "$root/usr/sbin/dorvan" ] || fail "daemon runs $(readlink "/proc/$pid/exe")"
  [ "$(readlink "/proc/$pid/cwd")" = "$root$workdir" ] || fail "daemon's directory is $(readlink "/proc/$pid/cwd")"
  [[ $(lan0_addr) =~ ^10\.77\.0\.(5[0-9]|[6-9][0-9])/24$ ]] || fail "lan0 holds '$(lan0_addr)'"
  ip route | grep -q '^default via 10.77.0.1 dev lan0' || fail "no default route"
  printf 'domain test0.example\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n' \
    | cmp -s - "$root/run/dorvan/RESOLV2" || fail "resolver file: $(cat "$root/run/dorvan/RESOLV2" 2>&1)"
  grep -q ' lan0 : BOUND state$' "$root/var/log/dorvan/dorvan.log" || fail "no BOUND line in the unit's log"
  [ "$(stat -c %a "$root/var/log/dorvan/dorvan.log")" = 640 ] || fail "the log is readable by all"
  # A command typed in a shell goes to the unit's daemon.
  out=$(in_root $sys_path sh -c 'cd /tmp && dorvan /rel lan0' 2>&1); echo "$out"
  expect_line "Released IP address for interface lan0 successfully" "$out" "release from a shell"
  [ -z "$(lan0_addr)" ] || fail "lan0 still holds $(lan0_addr)"
  [ ! -e "$root/tmp/dorvan.log" ] || fail "the shell's command logged in its own directory"
  echo "== dorvan.service stops: dorvan /q"
  out=$(unit_run /usr/sbin/dorvan /q 2>&1); echo "$out"
  expect_line "Terminated daemon successfully." "$out" "unit stop"
  wait_for 10 daemon_gone || fail "the daemon did not end"
  wait "$unit_daemon" || fail "the unit's daemon ended with $?: $(cat "$layers/daemon.out")"

  # --- The package's daemon check (dorvan-unit running), which decides
  # whether the package's scripts and the units send a command (with no
  # daemon, a command would start one): true only while root's daemon
  # listens on root's pipe file in /run/dorvan.
  echo "== dorvan-unit running"
  runs() { in_root $sys_path /usr/lib/dorvan/dorvan-unit running; }
  unit_run $exec_daemon >"$layers/daemon.out" 2>&1 &
  unit_daemon=$!
  wait_for 10 runs || fail "dorvan-unit running: false while the daemon serves"
  pipe=$(ls "$root"/run/dorvan/*-%5CPIPE%5CDORVAN)
  # Killed: its pipe file stays, with no listener.
  kill -9 "$(daemon_pid)"
  wait "$unit_daemon" 2>/dev/null
  [ -S "$pipe" ] || fail "no pipe file left by the killed daemon"
  # Unrelated listening sockets, root's and another user's.
  unrelated=$layers/unrelated
  chmod 755 "$(dirname "$layers")"
  mkdir -p "$unrelated"
  chmod 1777 "$unrelated"
  listen() { # PIDFILE PATH: a listening socket at PATH until killed
    /usr/bin/python3 -c 'import os, socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[2]); s.listen()
open(sys.argv[1] + ".new", "w").write(str(os.getpid())); os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(600)' "$1" "$2"
  }
  export -f listen
  bash -c 'listen "$1/root.pid" "$1/root.sock"' _ "$unrelated" &
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'listen "$1/user.pid" "$1/user.sock"' _ "$unrelated" &
  # Another user's socket at the very path of the pipe file, in a user
  # and mount namespace of that user's own (where /run/dorvan is the
  # user's tmpfs).
  setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm bash -c '
    mount -t tmpfs tmpfs "$2/run/dorvan" && exec chroot "$2" /usr/bin/python3 -c "
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[2]); s.listen()
open(sys.argv[1] + \".new\", \"w\").write(str(os.getpid())); os.rename(sys.argv[1] + \".new\", sys.argv[1])
time.sleep(600)" /tmp/impostor.pid "${1#$2}"' _ "$pipe" "$root" &
  for f in "$unrelated/root.pid" "$unrelated/user.pid" "$root/tmp/impostor.pid"; do
    wait_for 10 test -s "$f" || fail "no listener $f"
  done
  grep -q " ${pipe#$root}\$" /proc/net/unix || fail "no socket named like the pipe: $(grep -F PIPE /proc/net/unix)"
  ! runs || fail "dorvan-unit running: true with a stale pipe file, another user's socket at its path and unrelated sockets"
  rm "$pipe"
  ! runs || fail "dorvan-unit running: true with unrelated sockets only"
  kill "$(cat "$unrelated/root.pid")" "$(cat "$unrelated/user.pid")" "$(cat "$root/tmp/impostor.pid")"
  wait 2>/dev/null
  rm -r "$unrelated" "$root/tmp/impostor.pid"
  echo "true with the daemon; false when it was killed, with another user's socket at its path, and with unrelated sockets"

  # --- As a user at a shell: the daemon starts from the front end's
  # directory with no PATH at all (it finds ifconfig.exe beside itself),
  # later commands come by the bare name.
  echo "== a user: /usr/sbin/dorvan /req lan0 /wait 30 (no PATH)"
  mkdir "$root/tmp/user"
  out=$(in_root sh -c 'cd /tmp/user && exec /usr/sbin/dorvan /req lan0 /wait 30' 2>&1); echo "$out"
  expect_line "Configured IP address for interface lan0 successfully." "$out" "request without PATH"
  [[ $(lan0_addr) =~ ^10\.77\.0\. ]] || fail "lan0 holds '$(lan0_addr)'"
  [ -f "$root/tmp/user/RESOLV2" ] || fail "no RESOLV2 in the daemon's directory (ETC unset)"
  grep -q 'ifconfig.exe' "$root/tmp/user/dorvan.log" && fail "a configuration command failed:
$(grep ifconfig.exe "$root/tmp/user/dorvan.log")"
  out=$(in_root $sys_path sh -c 'cd / && dorvan /q' 2>&1); echo "$out"
  expect_line "Terminated daemon successfully." "$out" "quit by the bare name"
  wait_for 10 daemon_gone || fail "the daemon did not end"
  # With no daemon, the bare name starts one (found along PATH) and quits it.
  out=$(in_root $sys_path sh -c 'cd /tmp/user && dorvan /q' 2>&1); echo "$out"
  expect_line "Terminated daemon successfully." "$out" "start by the bare name"
  wait_for 10 daemon_gone || fail "the daemon did not end"

  # A daemon started by hand and left running: the removal stops it.
  out=$(in_root $sys_path sh -c 'cd /tmp/user && dorvan /rel lan0' 2>&1); echo "$out"
  expect_line "Interface lan0 is not under control of dorvan" "$out" "release of a free interface"
  [ -n "$(daemon_pid)" ] || fail "no daemon left running before the purge"

  echo "== dpkg --purge dorvan"
  in_root $sys_path dpkg --purge dorvan || fail "dpkg --purge"
  wait_for 10 daemon_gone || fail "the daemon still runs after the removal"
  in_root dpkg-query -W -f='${Status}' dorvan 2>/dev/null | grep -q ' installed' && fail "still installed"
  [ ! -e "$root/run/dorvan" ] || fail "/run/dorvan left behind"
  # Everything that changed in the root is in the overlay's upper layer: after
  # the purge it may hold the package database and dpkg's and man-db's
  # bookkeeping, and directories of the host that were only copied up.
  left=$(cd "$layers/upper" && find . -mindepth 1 \
           \( -path ./var/lib/dpkg -o -path ./var/log/dpkg.log -o -path ./var/cache/man \
              -o -path ./var/cache/debconf -o -path ./var/lib/systemd/deb-systemd-helper-enabled \
              -o -path ./var/lib/systemd/deb-systemd-helper-masked \) -prune -o -print |
         while read -r f; do
           if [ -d "$layers/upper/$f" ] && [ ! -L "$layers/upper/$f" ] && [ -d "/$f" ]; then continue; fi
           echo "${f#.}"
         done)
  [ -z "$left" ] || fail "left behind after the purge:
$left"
  echo "nothing left behind"
  exit 0
fi

# ---------------------------------------------------------------------------
source "$(dirname "$0")/../lib/sandbox.sh"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian man systemd-analyze setpriv unshare chroot; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || grep -qw overlay /proc/filesystems \
  || { echo "SKIP: no overlay file system"; exit 77; }
[ -x "$DORVAN" ] || fail "$DORVAN is not built"
! dpkg-query -W -f='${Status}' dorvan 2>/dev/null | grep -q ' installed' \
  || { echo "SKIP: dorvan is installed on this host; the test must not touch it"; exit 77; }

# A plain install under another prefix: both programs into its sbin, the
# unit naming the program there.
DESTDIR="$SANDBOX_DIR/inst" cmake --install "$DORVAN_BUILD" --prefix /opt/dorvan >/dev/null \
  || fail "cmake --install"
for f in sbin/dorvan sbin/ifconfig.exe share/man/man8/dorvan.8.gz; do
  [ -f "$SANDBOX_DIR/inst/opt/dorvan/$f" ] || fail "cmake --install put no $f under the prefix"
done
[ -x "$SANDBOX_DIR/inst/opt/dorvan/lib/dorvan/dorvan-unit" ] || fail "cmake --install put no lib/dorvan/dorvan-unit under the prefix"
grep -qx "dorvan=/opt/dorvan/sbin/dorvan" "$SANDBOX_DIR/inst/opt/dorvan/lib/dorvan/dorvan-unit" \
  || fail "installed dorvan-unit: $(grep '^dorvan=' "$SANDBOX_DIR/inst/opt/dorvan/lib/dorvan/dorvan-unit")"
grep -qx 'ExecStart=/opt/dorvan/lib/dorvan/dorvan-unit watch %i' "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan@.service" \
  || fail "installed unit: $(grep Exec "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan@.service")"
grep -qx "ExecStart=/opt/dorvan/sbin/dorvan \"I'm_daemon\"" "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan.service" \
  || fail "installed unit: $(grep Exec "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan.service")"
grep -qx 'ExecStart=/opt/dorvan/lib/dorvan/dorvan-dns %i' "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan-dns@.service" \
  || fail "installed unit: $(grep Exec "$SANDBOX_DIR/inst/opt/dorvan/lib/systemd/system/dorvan-dns@.service")"
[ -x "$SANDBOX_DIR/inst/opt/dorvan/lib/dorvan/dorvan-dns" ] || fail "cmake --install put no lib/dorvan/dorvan-dns under the prefix"

# The package, from the build tree.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$DORVAN_BUILD/CPackConfig.cmake")
deb="$SANDBOX_DIR/pkg/dorvan_${version}_$(dpkg --print-architecture).deb"
cpack --config "$DORVAN_BUILD/CPackConfig.cmake" -B "$SANDBOX_DIR/pkg" >"$SANDBOX_DIR/cpack.out" 2>&1 \
  || fail "cpack: $(cat "$SANDBOX_DIR/cpack.out")"
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$SANDBOX_DIR/pkg")"
dpkg-deb -c "$deb" | awk '{print $6}'
for f in ./usr/sbin/dorvan ./usr/sbin/ifconfig.exe ./usr/share/man/man8/dorvan.8.gz \
         ./lib/systemd/system/dorvan.service ./lib/systemd/system/dorvan@.service ./usr/lib/dorvan/dorvan-unit \
         ./lib/systemd/system/dorvan-dns@.service ./usr/lib/dorvan/dorvan-dns \
         ./lib/systemd/system-generators/dorvan-generator ./lib/udev/rules.d/85-dorvan.rules \
         ./usr/share/doc/dorvan/copyright; do
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -qxF "$f" || fail "the package lacks $f"
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"

echo "== lintian"
lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges' \
  ; [ "${PIPESTATUS[0]}" = 0 ] || fail "lintian reports errors"

# The throwaway root, in the client namespace with lan0 and dnsmasq.
sandbox_init
sandbox_link 0 10.77.0
sandbox_dnsmasq 0 --no-ping
mkdir "$SANDBOX_DIR/layers"
in_client unshare -m --propagation private bash "$0" --inside "$SANDBOX_DIR/layers" "$deb" \
  || fail "in the throwaway root"

# Nothing of it reached the host.
dpkg-query -W -f='${Status}' dorvan 2>/dev/null | grep -q ' installed' && fail "dorvan installed on the host"
[ ! -e /usr/sbin/dorvan ] && [ ! -e /lib/systemd/system/dorvan.service ] || fail "files on the host"
findmnt -rn -o TARGET | grep -qF "$SANDBOX_DIR" && fail "mounts left: $(findmnt -rn -o TARGET | grep -F "$SANDBOX_DIR")"
echo PASS
