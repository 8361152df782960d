# net.boot, section 3 (sourced by tests/net/boot.sh): lan0 and lan1 enabled
# and leased at boot, before a service that waits for network-online.target
# (online-probe.service, kept for the parts after this one).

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
echo "booted in ${GUEST_BOOT_SECONDS}s: lan0 $(lan_addr 0), lan1 $(lan_addr 1), one daemon"
