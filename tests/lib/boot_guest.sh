#!/usr/bin/env bash
# Makes the small Debian system that net.boot boots (debootstrap
# --variant=minbase with systemd and udev), once per build directory:
#   tests/lib/boot_guest.sh GUEST_DIR
# Several runs at once make it once: the others wait for it. tools/test.sh
# starts it while the programs build, so the test finds it made.
set -eu
guest_root=$1
exec 9>"$guest_root.lock"
flock 9
[ -f "$guest_root.done" ] && exit 0
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror that this host's apt uses.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
         awk -v s="$suite" '$2 == s && $3 == "main" {print $1; exit}')
[ -n "$suite" ] && [ -n "$mirror" ] || { echo "no Debian mirror in apt's sources" >&2; exit 1; }
echo "== debootstrap $suite into $guest_root (once per build directory)"
rm -rf "$guest_root.new"
debootstrap --variant=minbase --include=systemd,systemd-sysv,udev,iproute2 \
  "$suite" "$guest_root.new" "$mirror" >"$guest_root.log" 2>&1 \
  || { echo "debootstrap: $(tail -5 "$guest_root.log")" >&2; exit 1; }
rm -rf "$guest_root" && mv "$guest_root.new" "$guest_root" && touch "$guest_root.done"
