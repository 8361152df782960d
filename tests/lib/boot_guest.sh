#!/usr/bin/env bash
# Makes the small Debian system that net.boot boots (mmdebstrap
# --variant=minbase with systemd, udev and D-Bus), once per build directory
# and again when this recipe changes (GUEST_DIR.done holds its checksum):
#   tests/lib/boot_guest.sh GUEST_DIR
# Several runs at once make it once: the others wait for it. tools/test.sh
# starts it while the programs build, so the test finds it made.
#
# The two name-server packages that dorvan's recipes feed, resolvconf and
# systemd-resolved, exclude each other: both are only downloaded, with what
# they need beyond this system, into /var/cache/dorvan-test/PACKAGE/, and
# the test installs the one it checks (no network needed then).
set -eu
guest_root=$1
exec 9>"$guest_root.lock"
flock 9
recipe=$(sha256sum <"$0")
[ "$(cat "$guest_root.done" 2>/dev/null)" = "$recipe" ] && exit 0
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror that this host's apt uses.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
         awk -v s="$suite" '$2 == s && $3 == "main" {print $1; exit}')
[ -n "$suite" ] && [ -n "$mirror" ] || { echo "no Debian mirror in apt's sources" >&2; exit 1; }
echo "== mmdebstrap $suite into $guest_root (once per build directory and recipe)"
rm -rf "$guest_root.new"
# mmdebstrap rather than debootstrap: one apt run instead of a shell loop
# over dpkg, half the CPU time. usr-is-merged keeps perl out (usrmerge
# would bring it); the machine ID is made as debootstrap's systemd makes
# it, so that no boot is a first boot.
mmdebstrap --mode=root --variant=minbase --include=systemd,systemd-sysv,udev,iproute2,dbus,usr-is-merged \
  "$suite" "$guest_root.new" "$mirror" >"$guest_root.log" 2>&1 \
  || { echo "mmdebstrap: $(tail -5 "$guest_root.log")" >&2; exit 1; }
chroot "$guest_root.new" systemd-machine-id-setup >>"$guest_root.log" 2>&1 \
  || { echo "systemd-machine-id-setup: $(tail -5 "$guest_root.log")" >&2; exit 1; }
for package in resolvconf systemd-resolved; do
  mkdir -p "$guest_root.new/var/cache/dorvan-test/$package/partial"
done
chroot "$guest_root.new" sh -c 'apt-get update &&
  for package in resolvconf systemd-resolved; do
    apt-get install -y --no-install-recommends --download-only \
      -o Dir::Cache::archives=/var/cache/dorvan-test/$package $package || exit
    rmdir /var/cache/dorvan-test/$package/partial
  done
  rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin' >>"$guest_root.log" 2>&1 \
  || { echo "downloading the name-server packages: $(tail -5 "$guest_root.log")" >&2; exit 1; }
rm -f "$guest_root.done"
rm -rf "$guest_root" && mv "$guest_root.new" "$guest_root" && echo "$recipe" >"$guest_root.done"
