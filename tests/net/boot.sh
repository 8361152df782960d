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
#   udev    systemd as PID 1 (tests/lib/guest_start.sh), /sys writable and udev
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
# Where each part lives:
#   tests/lib/guest.sh        the guest: its system, its boots, halts and
#                             teardown, and the checks of units and journal
#   tests/lib/guest_start.sh  a boot's first steps in the new namespaces
#   tests/lib/boot_guest.sh   makes the system once per build directory
#   tests/net/boot/common.sh  the links to their servers, the checks of dorvan
#   tests/net/boot/*.sh       the checks by concern, in the order below;
#                             each part goes on from the state the one
#                             before it left
#
#   cd build && sudo ctest -R net.boot --output-on-failure

source "$(dirname "$0")/../lib/sandbox.sh"
source "$(dirname "$0")/../lib/guest.sh"
for tool in mmdebstrap systemd-nspawn cpack dpkg-deb unshare nsenter pivot_root setpriv kea-dhcp4; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (tools/deps.sh)"; exit 77; }
done
[ -x "$DORVAN" ] || fail "$DORVAN is not built"
# The guest system, made once per build directory.
guest_setup "$DORVAN_BUILD/boot-guest"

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
trap guest_teardown EXIT

parts=$(dirname "$0")/boot
source "$parts/common.sh"
for part in units impostor at_boot outages name_servers links package_life other_guests; do
  source "$parts/$part.sh"
done
echo PASS
