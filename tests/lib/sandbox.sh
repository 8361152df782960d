# Sourced by the network and process tests: builds a small sandbox of
# network namespaces and tears it down on exit. Every name carries the
# test's PID, so tests can run side by side.
#
#   sandbox_init                 client namespace $CLIENT_NS (lo up)
#   sandbox_link N [SUBNET]      lanN in the client namespace, its peer srvN
#                                in a server namespace $SERVER_NS (made on
#                                first use) with address SUBNET.1/24
#                                (default 10.77.N.1)
#   sandbox_dnsmasq N [ARGS...]  a dnsmasq serving lanN's subnet from srvN
#   sandbox_dhcpd "N..." [LEASE] one ISC dhcpd serving the subnets of srvN...
#                                (it reads raw frames: no IP reassembly)
#   in_client CMD...             runs CMD in the client namespace
#   in_server CMD...             runs CMD in the server namespace
#   sandbox_host_link            eth9, the host's own link with its default route
#   sandbox_bg_pid PID           a process of ours to end at teardown
#   sandbox_side_by_side CASE... this test once per case, side by side
#   sandbox_need_scapy           skips the test without python3-scapy
#   sandbox_notify_socket        $NOTIFY, a service manager's socket whose
#                                messages land in $SANDBOX_DIR/notify.out
#   log_text [FILE]              the daemon's log without time stamps
#   log_mark, log_since_mark     the log's lines since the mark
#
# Needs root. DORVAN_BUILD points at the build directory.

set -u
# sleep as a builtin (from Debian's bash-builtins; /bin/sleep if it is not
# there): the tests pause often, and each start of a program costs
# milliseconds of CPU.
enable -f /usr/lib/bash/sleep sleep 2>/dev/null || true
SANDBOX_ID="${SANDBOX_ID:-$$}"
CLIENT_NS="dvc$SANDBOX_ID"
SANDBOX_NAMESPACES=()  # the namespaces this sandbox made
SERVER_NS="dvs$SANDBOX_ID"
SANDBOX_PIDS=()
SANDBOX_DIR=""
DORVAN_BUILD="${DORVAN_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
DORVAN="$DORVAN_BUILD/dorvan"

# Ends our own processes and removes the namespaces and the directory,
# whatever ended the script (an error under set -e, a failed check, Ctrl-C)
# and whatever has ended already. Safe to call twice; keeps the script's
# exit status.
sandbox_teardown() {
  local status=$? pid ns i
  set +e
  trap '' INT TERM  # a second Ctrl-C must not cut the teardown short
  for pid in "${SANDBOX_PIDS[@]}"; do sandbox_is_ours "$pid" && kill "$pid" 2>/dev/null; done
  for pid in "${SANDBOX_PIDS[@]}"; do
    for ((i = 0; i < 50; i++)); do sandbox_is_ours "$pid" || break; sleep 0.1; done
    sandbox_is_ours "$pid" && kill -9 "$pid" 2>/dev/null
  done
  SANDBOX_PIDS=()
  # Anything still running inside our namespaces was started by this test.
  for ns in "${SANDBOX_NAMESPACES[@]}"; do
    for ((i = 0; i < 50; i++)); do
      pid=$(ip netns pids "$ns" 2>/dev/null)
      [ -n "$pid" ] || break
      kill -9 $pid 2>/dev/null
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null
  done
  SANDBOX_NAMESPACES=()
  if [ -n "$SANDBOX_DIR" ] && [ -z "${KEEP_SANDBOX_DIR:-}" ]; then rm -rf "$SANDBOX_DIR"; fi
  return "$status"
}
# A process we started and have not reaped: a child of this shell that is
# not yet a zombie (a pid that was reaped may belong to someone else now).
# Read from /proc/PID/stat with builtins: the state and the parent follow
# the command's name, which ends at the last ")".
sandbox_is_ours() {
  local stat state ppid
  { read -r stat </proc/"$1"/stat; } 2>/dev/null || return 1
  read -r state ppid _ <<<"${stat##*) }"
  [ "$ppid" = "$$" ] && [ "$state" != Z ]
}
trap sandbox_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
SANDBOX_DIR="$(mktemp -d /tmp/dorvan-test.XXXXXX)"

sandbox_ns_add() {
  ip netns add "$1"
  SANDBOX_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

sandbox_init() { sandbox_ns_add "$CLIENT_NS"; }

sandbox_server_ns() {
  local ns
  for ns in "${SANDBOX_NAMESPACES[@]}"; do [ "$ns" != "$SERVER_NS" ] || return 0; done
  sandbox_ns_add "$SERVER_NS"
}

sandbox_link() {
  local n=$1 subnet=${2:-10.77.$1}
  sandbox_server_ns
  # Distinct indexes for the two ends: equal ones delay carrier.
  ip link add "lan$n" index $((100 + n)) netns "$CLIENT_NS" type veth \
     peer name "srv$n" index $((200 + n)) netns "$SERVER_NS"
  ip -n "$SERVER_NS" addr add "$subnet.1/24" dev "srv$n"
  ip -n "$SERVER_NS" link set "srv$n" up
  ip -n "$CLIENT_NS" link set "lan$n" up
}

# eth9: a link of the host's own, not a lanN, at 192.168.50.2/24 with the
# host's default route through 192.168.50.1 (srv9 in the server namespace).
sandbox_host_link() {
  sandbox_server_ns
  ip link add eth9 index 109 netns "$CLIENT_NS" type veth peer name srv9 index 209 netns "$SERVER_NS"
  ip -n "$SERVER_NS" addr add 192.168.50.1/24 dev srv9
  ip -n "$SERVER_NS" link set srv9 up
  ip -n "$CLIENT_NS" addr add 192.168.50.2/24 dev eth9
  ip -n "$CLIENT_NS" link set eth9 up
  ip -n "$CLIENT_NS" route add default via 192.168.50.1 dev eth9
}

sandbox_bg_pid() { SANDBOX_PIDS+=("$1"); }

# Runs this test once for each CASE (bash "$0" CASE), all at once, each in
# a sandbox of its own, then prints each case's output in turn and exits:
# PASS and 0 when no case failed, 77 when every case was skipped, 1 when
# any failed.
sandbox_side_by_side() {
  local c i rc failed=0 skipped=0 pids=()
  for c in "$@"; do
    bash "$0" "$c" >"$SANDBOX_DIR/case.$c" 2>&1 &
    pids+=($!)
    sandbox_bg_pid $!
  done
  for i in "${!pids[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    c=${@:i+1:1}
    echo "=== $c: $([ $rc = 0 ] && echo passed || { [ $rc = 77 ] && echo skipped; } || echo "failed ($rc)")"
    cat "$SANDBOX_DIR/case.$c"
    case $rc in 0) ;; 77) skipped=$((skipped + 1)) ;; *) failed=1 ;; esac
  done
  [ $failed = 0 ] || exit 1
  [ $skipped -lt $# ] || exit 77
  echo PASS
  exit 0
}

# Skips the test (exit 77) where python3-scapy is missing.
sandbox_need_scapy() {
  /usr/bin/python3 -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("scapy") is None)' || { echo "SKIP: python3-scapy missing"; exit 77; }
}

# A stand-in for the service manager's socket at $NOTIFY: every message it
# gets, one a line, in $SANDBOX_DIR/notify.out.
sandbox_notify_socket() {
  NOTIFY=$SANDBOX_DIR/notify
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
        out.flush()' "$NOTIFY" "$SANDBOX_DIR/notify.out" &
  sandbox_bg_pid $!
  wait_for 5 test -S "$NOTIFY" || fail "no notify socket"
}

# dnsmasq on srvN handing out SUBNET.50-SUBNET.99; extra args are passed on.
sandbox_dnsmasq() {
  local n=$1; shift
  local subnet
  subnet=$(ip -n "$SERVER_NS" -4 -o addr show dev "srv$n" | awk '{print $4}' | cut -d. -f1-3)
  ip netns exec "$SERVER_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --bind-interfaces --interface="srv$n" --except-interface=lo \
    --dhcp-range="$subnet.50,$subnet.99,255.255.255.0,2m" \
    --dhcp-option=option:router,"$subnet.1" \
    --dhcp-option=option:dns-server,"$subnet.1,$subnet.2" \
    --dhcp-option=option:domain-name,"test$n.example" \
    --dhcp-leasefile="$SANDBOX_DIR/dnsmasq$n.leases" \
    --pid-file="$SANDBOX_DIR/dnsmasq$n.pid" \
    --log-facility="$SANDBOX_DIR/dnsmasq$n.log" --log-dhcp "$@" &
  sandbox_bg_pid $!
  wait_for 10 test -s "$SANDBOX_DIR/dnsmasq$n.pid" || fail "dnsmasq on srv$n did not start"
}

in_client() { in_namespace "$CLIENT_NS" "$@"; }
in_server() { in_namespace "$SERVER_NS" "$@"; }
# in_namespace NS CMD...: ip and ss enter the namespace themselves (-n, -N);
# ip netns exec would start a second program and remount /sys for it.
in_namespace() {
  local ns=$1; shift
  case $1 in
    ip) shift; ip -n "$ns" "$@" ;;
    ss) shift; ss -N "$ns" "$@" ;;
    *) ip netns exec "$ns" "$@" ;;
  esac
}

# Waits up to $1 seconds for a command to succeed: it looks again after
# 0.05 s, and doubles the pause at each look up to half a second. Most
# conditions start programs, and on a busy or virtual host each start costs
# milliseconds of CPU: a condition that holds within a second is seen about
# as soon, and a test that waits a minute for a timer keeps no core busy.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit)) pause=50 seconds
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    printf -v seconds '0.%03d' "$pause"
    sleep "$seconds"
    pause=$((pause >= 250 ? 500 : pause * 2))
  done
}

fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; }

# One ISC dhcpd on the server ends of the links N... ("2 3"), leases of
# LEASE seconds (default 10), run by hand: never its system service.
sandbox_dhcpd() {
  local links=$1 lease=${2:-10} n subnet ifaces=()
  : > "$SANDBOX_DIR/dhcpd.leases"
  printf 'default-lease-time %s;\nmax-lease-time %s;\nmin-lease-time %s;\nauthoritative;\n' \
    "$lease" "$lease" "$lease" > "$SANDBOX_DIR/dhcpd.conf"
  for n in $links; do
    subnet=$(ip -n "$SERVER_NS" -4 -o addr show dev "srv$n" | awk '{print $4}' | cut -d. -f1-3)
    printf 'subnet %s.0 netmask 255.255.255.0 { range %s.50 %s.99; option routers %s.1; }\n' \
      "$subnet" "$subnet" "$subnet" "$subnet" >> "$SANDBOX_DIR/dhcpd.conf"
    ifaces+=("srv$n")
  done
  ip netns exec "$SERVER_NS" dhcpd -4 -d -cf "$SANDBOX_DIR/dhcpd.conf" -lf "$SANDBOX_DIR/dhcpd.leases" \
    -pf "$SANDBOX_DIR/dhcpd.pid" "${ifaces[@]}" >"$SANDBOX_DIR/dhcpd.log" 2>&1 &
  sandbox_bg_pid $!
  wait_for 10 grep -qs "^Sending on   LPF/srv" "$SANDBOX_DIR/dhcpd.log"
}

# kea-dhcp4 on srvN with a short lease (VALID seconds, default 10).
sandbox_kea() {
  local n=$1 valid=${2:-10}
  local subnet
  subnet=$(ip -n "$SERVER_NS" -4 -o addr show dev "srv$n" | awk '{print $4}' | cut -d. -f1-3)
  cat > "$SANDBOX_DIR/kea$n.json" <<KEA
{ "Dhcp4": {
    "interfaces-config": { "interfaces": [ "srv$n" ], "dhcp-socket-type": "raw" },
    "lease-database": { "type": "memfile", "persist": true, "name": "$SANDBOX_DIR/kea$n.leases", "lfc-interval": 0 },
    "valid-lifetime": $valid, "min-valid-lifetime": 1,
    "subnet4": [ { "id": 1, "subnet": "$subnet.0/24",
                   "pools": [ { "pool": "$subnet.50 - $subnet.99" } ],
                   "option-data": [ { "name": "routers", "data": "$subnet.1" },
                                    { "name": "domain-name-servers", "data": "$subnet.1" },
                                    { "name": "domain-name", "data": "kea$n.example" } ] } ],
    "loggers": [ { "name": "kea-dhcp4", "severity": "INFO",
                   "output_options": [ { "output": "$SANDBOX_DIR/kea$n.log" } ] } ]
} }
KEA
  KEA_LOCKFILE_DIR="$SANDBOX_DIR" KEA_PIDFILE_DIR="$SANDBOX_DIR" \
    ip netns exec "$SERVER_NS" kea-dhcp4 -c "$SANDBOX_DIR/kea$n.json" >>"$SANDBOX_DIR/kea$n.out" 2>&1 &
  sandbox_bg_pid $!
  wait_for 30 grep -qs "DHCP4_STARTED" "$SANDBOX_DIR/kea$n.log"
}

# dorvan in the client namespace, from the test's own directory (its log
# lands there) with ETC pointing at $SANDBOX_DIR/etc.
dorvan() { [ -d "$SANDBOX_DIR/etc" ] || mkdir -p "$SANDBOX_DIR/etc"; (cd "$SANDBOX_DIR" && ETC="$SANDBOX_DIR/etc" in_client "$DORVAN" "$@"); }
# Whether a daemon's control pipe exists in the client namespace.
pipe_exists() { in_client ss -xl 2>/dev/null | grep -qi 'PIPE.*DORVAN'; }
pipe_gone() { ! pipe_exists; }
lan_addr() { in_client ip -4 -o addr show dev "lan$1" | awk '{print $4}'; }
dorvan_log() { cat "$SANDBOX_DIR/dorvan.log" 2>/dev/null; }
# Each log line starts with its 20-character time stamp ("YYYY-MM-DD
# hh:mm:ss "); the text after it.
log_text() { cut -c21- "${1:-$SANDBOX_DIR/dorvan.log}" 2>/dev/null; }
log_mark() { LOG_MARK=$(dorvan_log | wc -l); }
log_since_mark() { log_text | tail -n +"$((LOG_MARK + 1))"; }

# tshark on server-side interfaces ("srv0 srv1"), writing FILE until
# sandbox_capture_stop. FILTER defaults to DHCP's two ports. Returns once
# every interface captures: a marker to UDP port 9, broadcast from the
# server side, has been seen on each.
SANDBOX_CAPTURES=() SANDBOX_CAPTURED=()
sandbox_capture() {
  local ifaces=$1 file=$2 filter=${3:-udp port 67 or udp port 68}
  local args=() iface
  for iface in $ifaces; do args+=(-i "$iface" -f "($filter) or udp dst port 9"); done
  ip netns exec "$SERVER_NS" tshark -l -P -T fields -e frame.interface_name -e udp.dstport "${args[@]}" \
    -w "$file" >"$file.seen" 2>"$file.err" &
  sandbox_bg_pid $!
  SANDBOX_CAPTURES+=($!)
  # tshark takes seconds of CPU to start: long on a loaded host.
  for iface in $ifaces; do
    wait_for 60 sandbox_capture_marked "$iface" "$file.seen" 0 || fail "capture on $iface did not start: $(cat "$file.err")"
    SANDBOX_CAPTURED+=("$iface $file")
  done
}
# sandbox_capture_marked IFACE SEEN N: sends a marker through IFACE; true
# once the capture has seen more than N markers there.
sandbox_capture_marked() {
  in_server /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())
s.sendto(b"marker", ("255.255.255.255", 9))' "$1"
  sleep 0.1
  [ "$(grep -cs "^$1[[:space:]]9\$" "$2")" -gt "$3" ]
}
# Ends the captures once each has seen a last marker, so every frame
# before it is in the file (on a link that has no carrier now, nothing
# passes: it is not waited for).
sandbox_capture_stop() {
  local pid entry iface file
  for entry in "${SANDBOX_CAPTURED[@]}"; do
    read -r iface file <<<"$entry"
    in_server ip link show dev "$iface" 2>/dev/null | grep -q 'LOWER_UP' || continue
    local seen
    seen=$(grep -cs "^$iface[[:space:]]9\$" "$file.seen")
    wait_for 60 sandbox_capture_marked "$iface" "$file.seen" "$seen" || fail "capture on $iface stalled"
  done
  for pid in "${SANDBOX_CAPTURES[@]}"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "${SANDBOX_CAPTURES[@]}"; do wait "$pid" 2>/dev/null; done
  SANDBOX_CAPTURES=() SANDBOX_CAPTURED=()
}
