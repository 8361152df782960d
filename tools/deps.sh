#!/usr/bin/env bash
# Installs what building, testing and the sandbox need, from Debian's
# packages. Safe to run again: it installs only what is missing.
set -eu
packages=(
  g++ cmake make libgtest-dev            # build and unit tests
  musl-tools                             # ifconfig.exe on the small C library
  clang libclang-rt-14-dev clang-format  # fuzzing, sanitizers, formatting
  iproute2 procps psmisc util-linux mount  # namespaces, veth, process tools, mounts
  passwd python3                         # a second user (useradd), pipe peers
  bash-builtins                          # sleep without a process, for the tests' polling
  dnsmasq-base kea-dhcp4-server          # real DHCP servers for the tests
  isc-dhcp-server                        # one that reads raw frames (never its service)
  isc-dhcp-client busybox                # DHCP clients (dhclient, udhcpc) that share the host and port 68
  tshark python3-scapy                   # wire captures, scripted peers
  faketime                               # a wall clock stepped under one process
  dpkg-dev lintian man-db groff-base systemd  # the Debian package, its manual page and unit
  mmdebstrap systemd-container           # a Debian system that boots the package's units
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The test servers are run by hand: no package may start its service.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
