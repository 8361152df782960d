#!/usr/bin/env bash
# The first steps of a guest boot (tests/lib/guest.sh), run by guest_boot
# in the guest's new namespaces:
#   guest_start.sh --pid1 LOWER UPPER WORK ROOT CONSOLE
#       mounts the guest's root (an overlay of the system LOWER) and what
#       systemd needs, and becomes the guest's PID 1 (the udev boot);
#   guest_start.sh --nspawn LOWER UPPER WORK ROOT NETNS
#       mounts the guest's root and runs systemd-nspawn -b on it in the
#       network namespace NETNS (the container boot).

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

echo "usage: guest_start.sh --pid1|--nspawn ..." >&2
exit 2
