# net.boot, section 8 (sourced by tests/net/boot.sh): other systems: lan0
# as the alternative name of eth7 (a fresh system, enabled and booted
# again), and a container without udev (systemd-nspawn) enabled and
# rebooted.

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
echo "booted in ${GUEST_BOOT_SECONDS}s: lan0 $(lan_addr 0)"
guest_halt
