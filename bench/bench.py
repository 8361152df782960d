#!/usr/bin/python3
# dorvan side by side with busybox udhcpc, dhcpcd and ISC dhclient, on one
# sandbox network (namespaces, veth pairs, dnsmasq) in one run, so that the
# figures are ratios that hold on a noisy machine. Started by bench/run.sh,
# which installs the packages and builds dorvan first.
#
#   bench.py --dorvan BUILD_DIR --out RESULTS_DIR [--quick] [--runs N]
#            [--idle SECS] [--only timing,idle,scale,size]
import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "lib", "runner.py")
PYTHON = "/usr/bin/python3"
TAG = f"dvb{os.getpid() % 100000}"

# Clients in the order the tables show them.
DORVAN_COLD = "dorvan (new daemon)"
DORVAN_WARM = "dorvan (daemon running)"
DORVAN_LINKUP = "dorvan (link brought up)"
UDHCPC = "busybox udhcpc"
DHCPCD = "dhcpcd"
DHCPCD_FAST = "dhcpcd, no delay, no ARP probe"
DHCLIENT = "ISC dhclient"
PEERS = [UDHCPC, DHCPCD, DHCLIENT]


def sh(*cmd, check=True, quiet=False):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r.stdout


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Sandbox:
    """A client namespace with lan0..lan{n-1}, each joined by a veth pair to
    srvN in a server namespace, where a dnsmasq serves 10.77.N.0/24 for
    every interface that is not dead."""

    def __init__(self, name, links, dead=(), lease="1h", root=None):
        self.client = f"{TAG}{name}c"
        self.server = f"{TAG}{name}s"
        self.links = list(range(links))
        self.dead = set(dead)
        self.dir = tempfile.mkdtemp(prefix=f"dorvan-bench-{name}.", dir=root)
        self.servers = {}
        self.lease = lease
        sh("ip", "netns", "add", self.client)
        sh("ip", "netns", "add", self.server)
        for ns in (self.client, self.server):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        # No IPv6: the kernel's own router solicitations and reports on a
        # link that comes up would count against whichever client was
        # running. Every client here is an IPv4 one.
        for ns in (self.client, self.server):
            for key in ("all", "default"):
                sh("ip", "netns", "exec", ns, "sysctl", "-qw",
                   f"net.ipv6.conf.{key}.disable_ipv6=1")
        for n in self.links:
            # Distinct indexes for the two ends: equal ones delay carrier.
            sh("ip", "link", "add", f"lan{n}", "index", str(100 + n), "netns", self.client,
               "type", "veth", "peer", "name", f"srv{n}", "index", str(200 + n),
               "netns", self.server)
            sh("ip", "-n", self.server, "addr", "add", f"10.77.{n}.1/24", "dev", f"srv{n}")
            sh("ip", "-n", self.server, "link", "set", f"srv{n}", "up")
            sh("ip", "-n", self.client, "link", "set", f"lan{n}", "up")
        for n in self.links:
            if n not in self.dead:
                self.start_server(n)
        self.wait_ready()

    def start_server(self, n):
        pidfile = os.path.join(self.dir, f"dnsmasq{n}.pid")
        # --no-ping: dnsmasq's own 3-second check of a new address is the
        # server's time, not the client's.
        p = subprocess.Popen(
            ["ip", "netns", "exec", self.server, "dnsmasq", "--keep-in-foreground",
             "--conf-file=/dev/null", "--port=0", "--bind-interfaces",
             f"--interface=srv{n}", "--except-interface=lo", "--no-ping",
             f"--dhcp-range=10.77.{n}.50,10.77.{n}.99,255.255.255.0,{self.lease}",
             f"--dhcp-option=option:router,10.77.{n}.1",
             f"--dhcp-option=option:dns-server,10.77.{n}.1,10.77.{n}.2",
             f"--dhcp-option=option:domain-name,test{n}.example",
             f"--dhcp-leasefile={self.dir}/dnsmasq{n}.leases",
             f"--pid-file={pidfile}", f"--log-facility={self.dir}/dnsmasq{n}.log",
             *(["--log-dhcp"] if os.environ.get("BENCH_LOG_DHCP") else [])],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.servers[n] = (p, pidfile)

    def wait_ready(self):
        deadline = time.monotonic() + 10
        for n, (p, pidfile) in self.servers.items():
            while not (os.path.exists(pidfile) and os.path.getsize(pidfile) > 0):
                if p.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"dnsmasq for srv{n} did not start")
                time.sleep(0.02)
        self.wait_links_up()

    def wait_links_up(self):
        deadline = time.monotonic() + 10
        while True:
            out = sh("ip", "-n", self.client, "-o", "link", "show")
            up = {m.group(1) for m in re.finditer(r"\d+: (lan\d+)@\S+ <([^>]*)>", out)
                  if "LOWER_UP" in m.group(2).split(",") and "UP" in m.group(2).split(",")}
            if all(f"lan{n}" in up for n in self.links):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"links not up: {out}")
            time.sleep(0.01)

    def reset(self):
        """Back to the start state: links up, no addresses, no routes."""
        left = sh("ip", "netns", "pids", self.client).split()
        if left:
            raise RuntimeError(f"processes left in {self.client}: {left}")
        for n in self.links:
            sh("ip", "-n", self.client, "-4", "addr", "flush", "dev", f"lan{n}")
            sh("ip", "-n", self.client, "link", "set", f"lan{n}", "up")
        sh("ip", "-n", self.client, "-4", "route", "flush", "table", "main")
        sh("ip", "-n", self.server, "neigh", "flush", "all")
        self.wait_links_up()

    def run(self, spec):
        """One runner.py inside the client namespace; its JSON result."""
        r = subprocess.run(["ip", "netns", "exec", self.client, PYTHON, RUNNER, json.dumps(spec)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"runner failed: {r.stderr}")
        return json.loads(r.stdout.strip().splitlines()[-1])

    def destroy(self):
        for n, (p, _pidfile) in self.servers.items():
            p.terminate()
        for n, (p, _pidfile) in self.servers.items():
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (self.client, self.server):
            for pid in sh("ip", "netns", "pids", ns, check=False).split():
                log(f"ending left-over process {pid} in {ns}: {proc_cmd(int(pid))}")
                os.kill(int(pid), signal.SIGKILL)
            sh("ip", "netns", "del", ns, check=False)
        if not os.environ.get("KEEP_BENCH_DIRS"):
            shutil.rmtree(self.dir, ignore_errors=True)


def ns_pids(ns):
    return [int(p) for p in sh("ip", "netns", "pids", ns, check=False).split()]


def proc_cmd(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return " ".join(a.decode() for a in f.read().split(b"\0") if a)
    except OSError:
        return "?"


class Clients:
    """How each client is started for a set of interfaces."""

    def __init__(self, dorvan, variants=()):
        # Client name suffix -> dorvan program: the release build has none.
        self.builds = {"": os.path.join(os.path.abspath(dorvan), "dorvan")}
        for label, path in variants:
            self.builds[f", {label}"] = os.path.join(os.path.abspath(path), "dorvan")

    def dorvan_program(self, client):
        for suffix, program in self.builds.items():
            for base in (DORVAN_COLD, DORVAN_WARM, DORVAN_LINKUP):
                if client == base + suffix:
                    return program, base
        return None, None

    def spec(self, client, workdir, ifaces, wait_each=True):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "ETC": os.path.join(workdir, "etc")}
        os.makedirs(env["ETC"], exist_ok=True)
        names = [f"lan{n}" for n in ifaces]
        spec = {"workdir": workdir, "env": env, "prep": [], "stop": []}
        dorvan, base = self.dorvan_program(client)
        if dorvan:
            # ETC on a memory file system, as the package's /run/dorvan.
            spec["tmpfs"] = [env["ETC"]]
            if wait_each:
                spec["steps"] = [{"cmd": [dorvan, "/req", names[0], "/wait", "30"],
                                  "wait": True, "front": True}]
            else:
                # What a start-up script does: one request per interface,
                # each answered at once; the leases come in the background.
                spec["steps"] = [{"cmd": [dorvan, "/req", name], "wait": True, "front": True}
                                 for name in names]
            if base == DORVAN_WARM:
                # No arguments: the front end starts the daemon and exits.
                spec["prep"] = [[dorvan]]
                spec["prep_settle"] = 0.3
            elif base == DORVAN_LINKUP:
                # The link down before the clock starts: the new daemon
                # brings it up and waits until the kernel runs it.
                spec["prep"] = [["ip", "link", "set", names[0], "down"]]
            spec["stop"] = [[dorvan, "/q"]]
        elif client == UDHCPC:
            # Debian's udhcpc package: busybox's client and its
            # /etc/udhcpc/default.script (address, route, resolver file).
            spec["steps"] = [{"cmd": ["udhcpc", "-f", "-i", name]} for name in names]
        elif client == DHCPCD:
            spec["steps"] = [{"cmd": ["dhcpcd", "-B", "-4", *names]}]
        elif client == DHCPCD_FAST:
            # Debian's configuration without dhcpcd's random delay before
            # the first DISCOVER and its RFC 5227 probe of the offered
            # address, which take nearly all of its time.
            conf = os.path.join(workdir, "dhcpcd.conf")
            with open("/etc/dhcpcd.conf") as f:
                text = f.read()
            with open(conf, "w") as f:
                f.write(text + "\nnodelay\nnoarp\n")
            spec["steps"] = [{"cmd": ["dhcpcd", "-f", conf, "-B", "-4", *names]}]
        elif client == DHCLIENT:
            spec["steps"] = [{"cmd": ["dhclient", "-d", "-4",
                                      "-lf", os.path.join(workdir, "dhclient.leases"),
                                      "-pf", os.path.join(workdir, "dhclient.pid"), *names]}]
        else:
            raise ValueError(client)
        return spec


# ---------------------------------------------------------------- capture

class Capture:
    """dumpcap on the server ends of a sandbox, one pcap file per run set."""

    def __init__(self, sandbox, iface, path):
        self.path = path
        self.p = subprocess.Popen(["ip", "netns", "exec", sandbox.server, "dumpcap", "-q", "-P",
                                   "-i", iface, "-w", path],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while not (os.path.exists(path) and os.path.getsize(path) >= 24):
            if self.p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"dumpcap did not start: {self.p.stderr.read()}")
            time.sleep(0.05)

    def stop(self):
        time.sleep(0.2)  # let the last frames reach the file
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(10)
        return read_pcap(self.path)


DHCP_TYPES = {1: "DISCOVER", 2: "OFFER", 3: "REQUEST", 4: "DECLINE", 5: "ACK", 6: "NAK",
              7: "RELEASE", 8: "INFORM"}


def read_pcap(path):
    """[(time_ns, kind)] of every frame: a DHCP message type, or ARP, IPv6,
    IPv4 or other."""
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    nano = magic == 0xa1b23c4d
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack_from("<IIII", data, off)
        off += 16
        frame = data[off:off + incl]
        off += incl
        t = sec * 1_000_000_000 + (frac if nano else frac * 1000)
        frames.append((t, classify(frame)))
    return frames


def classify(frame):
    if len(frame) < 14:
        return "other"
    etype = struct.unpack_from("!H", frame, 12)[0]
    if etype == 0x0806:
        return "ARP"
    if etype == 0x86dd:
        return "IPv6"
    if etype != 0x0800:
        return "other"
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    if ip[9] != 17:
        return "IPv4"
    udp = ip[ihl:]
    sport, dport = struct.unpack_from("!HH", udp, 0)
    if {sport, dport} & {67, 68}:
        bootp = udp[8:]
        opts = bootp[240:]
        i = 0
        while i < len(opts) and opts[i] != 255:
            if opts[i] == 0:
                i += 1
                continue
            if opts[i] == 53 and i + 2 < len(opts):
                return DHCP_TYPES.get(opts[i + 2], "DHCP?")
            i += 2 + opts[i + 1]
        return "BOOTP"
    return "IPv4"


# ---------------------------------------------------------------- proc

def pstat(pid):
    """CPU time (ns, all threads), context switches (all threads), memory."""
    out = {"cpu_ns": 0, "ctxt": 0, "threads": 0}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            out["cpu_ns"] += int(f.read().split()[0])
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    out["ctxt"] += int(line.split()[1])
        out["threads"] += 1
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    out["ticks"] = int(fields[11]) + int(fields[12])  # utime + stime, whole process
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "RssAnon"):
                out[k] = int(v.split()[0])
    out["Pss"] = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def sample(pids):
    return {pid: pstat(pid) for pid in pids}


# ---------------------------------------------------------------- stats

def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def ms(v):
    return "–" if v is None else f"{v * 1000:.0f}" if v >= 0.1 else f"{v * 1000:.1f}"


def fmt(s, unit=ms):
    if s is None:
        return "–"
    return f"{unit(s['median'])} ({unit(s['min'])}–{unit(s['max'])})"


# ---------------------------------------------------------------- phases

def timing(args, clients, root):
    """Time to a configured lan0, packets for one lease, where the time goes."""
    sb = Sandbox("t", 1, root=root)
    names = ([DORVAN_COLD, DORVAN_WARM, DORVAN_LINKUP] if args.with_dorvan else []) + PEERS
    if args.with_dorvan:
        names[3:3] = [DORVAN_COLD + f", {label}" for label, _ in args.variant]
    if DHCPCD in PEERS:
        names.insert(names.index(DHCPCD) + 1, DHCPCD_FAST)
    results = {c: [] for c in names}
    cap = Capture(sb, "srv0", os.path.join(sb.dir, "timing.pcap"))
    rng = random.Random(7)
    try:
        for r in range(args.runs):
            order = names[:]
            rng.shuffle(order)  # no client always runs right after another
            for c in order:
                sb.reset()
                work = os.path.join(sb.dir, f"{slug(c)}-{r}")
                spec = clients.spec(c, work, [0])
                spec.update(watch={"lan0": "10.77.0."}, timeout=30, settle=args.settle)
                res = sb.run(spec)
                results[c].append(res)
                if res["t_all"] is None:
                    log(f"{c} run {r}: no address within 30 s (see {work})")
                else:
                    log(f"{c} run {r}: {res['t_all'] * 1000:.1f} ms")
                for e in res.get("ended", []):
                    log(f"  {c}: ended left-over {e}")
        frames = cap.stop()
    finally:
        if cap.p.poll() is None:
            cap.p.kill()
        sb.destroy()
    out = {}
    for c in names:
        rows = []
        for res in results[c]:
            rows.append(analyse_run(res, frames))
        out[c] = rows
    return out


def analyse_run(res, frames):
    t0 = res["t0_real"]
    window = [(t, k) for t, k in frames if t0 <= t <= res["window_end_real"]]
    kinds = [k for _, k in window]
    dhcp = [k for k in kinds if k in DHCP_TYPES.values() or k in ("BOOTP", "DHCP?")]

    def first(kind):
        for t, k in window:
            if k == kind:
                return (t - t0) / 1e9
        return None

    front = [s["exit"]["t"] for s in res["steps"] if s["exit"] is not None]
    return {
        "t_addr": res["t_all"],
        "t_exit": max(front) if front and res["steps"][0].get("exit") is not None else None,
        "discover": first("DISCOVER"), "offer": first("OFFER"),
        "request": first("REQUEST"), "ack": first("ACK"),
        "dhcp": dhcp, "frames": kinds,
    }


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def idle(args, clients, root):
    """Idle cost and memory while holding leases, every client at once, each
    in its own sandbox."""
    setups = []
    if args.with_dorvan:
        for suffix in clients.builds:
            setups += [("dorvan" + suffix, DORVAN_COLD + suffix, 1),
                       ("dorvan" + suffix, DORVAN_COLD + suffix, 9)]
    setups += [(c, c, 1) for c in PEERS]
    boxes, held = [], []
    try:
        for i, (label, c, k) in enumerate(setups):
            sb = Sandbox(f"i{i}", k, lease="1h", root=root)
            boxes.append(sb)
            spec = clients.spec(c, os.path.join(sb.dir, "run"), range(k),
                                wait_each=(k == 1))
            spec.update(watch={f"lan{n}": f"10.77.{n}." for n in range(k)},
                        timeout=30, settle=0, keep=True)
            res = sb.run(spec)
            if res["t_all"] is None:
                raise RuntimeError(f"{label}: no lease for the idle test")
            pids = [p["pid"] for p in res["pids"]]
            held.append((f"{label}, {k} lease{'s' if k > 1 else ''}", sb, pids, res["pids"]))
            log(f"idle: {label} with {k} lease(s): processes {res['pids']}")
        # Let the post-lease work (scripts, announcements) finish, then
        # take the client's processes as they are now: everything in its
        # namespace.
        time.sleep(3)
        held = [(label, sb, ns_pids(sb.client), procs) for label, sb, _p, procs in held]
        before = {label: sample(pids) for label, _sb, pids, _ in held}
        log(f"idle: sampling for {args.idle} s")
        time.sleep(args.idle)
        after = {label: sample(pids) for label, _sb, pids, _ in held}
        for label, sb, pids, _ in held:
            extra = set(ns_pids(sb.client)) - set(pids)
            if extra:
                log(f"idle: {label}: processes came during the window: "
                    + ", ".join(proc_cmd(p) for p in extra))
        out = []
        for label, sb, pids, procs in held:
            row = {"label": label, "processes": len(pids),
                   "ctxt": sum(after[label][p]["ctxt"] - before[label][p]["ctxt"] for p in pids),
                   "cpu_ms": sum(after[label][p]["cpu_ns"] - before[label][p]["cpu_ns"]
                                 for p in pids) / 1e6,
                   "ticks": sum(after[label][p]["ticks"] - before[label][p]["ticks"] for p in pids),
                   "threads": sum(after[label][p]["threads"] for p in pids),
                   "VmRSS": sum(after[label][p]["VmRSS"] for p in pids),
                   "VmHWM": sum(after[label][p]["VmHWM"] for p in pids),
                   "Pss": sum(after[label][p]["Pss"] for p in pids),
                   "RssAnon": sum(after[label][p]["RssAnon"] for p in pids),
                   "cmds": [proc_cmd(p) for p in pids]}
            out.append(row)
        return out
    finally:
        for _label, _sb, pids, _ in held:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        time.sleep(1)
        for sb in boxes:
            sb.destroy()


def scale(args, clients, root):
    """Time until all of k interfaces are configured, each with its own
    server; and the same with the first interface's server dead."""
    configs = [(k, False) for k in args.ks] + [(k, True) for k in args.ks if k > 1]
    # dhcpcd without its random start delay and address probe: with them,
    # every figure would be its 1-6 s of waiting.
    names = ([DORVAN_COLD] if args.with_dorvan else []) + \
        [DHCPCD_FAST if p == DHCPCD else p for p in PEERS]
    out = {}
    for k, dead in configs:
        sb = Sandbox(f"s{k}{'d' if dead else ''}", k, dead={0} if dead else (), root=root)
        live = [n for n in range(k) if not (dead and n == 0)]
        rng = random.Random(k)
        try:
            rows = {c: [] for c in names}
            for r in range(args.runs):
                order = names[:]
                rng.shuffle(order)
                for c in order:
                    sb.reset()
                    spec = clients.spec(c, os.path.join(sb.dir, f"{slug(c)}-{r}"), range(k),
                                        wait_each=False)
                    spec.update(watch={f"lan{n}": f"10.77.{n}." for n in live},
                                timeout=30, settle=0)
                    res = sb.run(spec)
                    rows[c].append(res["t_all"])
                    log(f"scale k={k}{' one dead' if dead else ''} {c} run {r}: "
                        + ("timeout" if res["t_all"] is None else f"{res['t_all'] * 1000:.0f} ms"))
            out[f"{k}{'d' if dead else ''}"] = rows
        finally:
            sb.destroy()
    return out


def sizes(args):
    """Installed program files (stripped) and what they link against."""
    tmp = tempfile.mkdtemp()
    rows = []

    def elf(path):
        copy = os.path.join(tmp, os.path.basename(path))
        shutil.copy(path, copy)
        subprocess.run(["strip", copy], stderr=subprocess.DEVNULL)
        size = os.path.getsize(copy)
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", sh("readelf", "-d", copy, check=False))
        return size, needed

    def add(client, files, note=""):
        total, needed, listed = 0, [], []
        for path in files:
            real = os.path.realpath(path)
            if open(real, "rb").read(4) == b"\x7fELF":
                size, libs = elf(real)
                needed += [l for l in libs if l not in needed]
            else:
                size = os.path.getsize(real)
            total += size
            listed.append(f"{os.path.basename(path)} {size / 1024:.0f} KiB")
        rows.append({"client": client, "bytes": total, "files": listed,
                     "needed": needed, "note": note})

    if args.with_dorvan:
        for label, path in [("", args.dorvan)] + args.variant:
            add("dorvan" + (f", {label}" if label else ""),
                [os.path.join(path, "dorvan"), os.path.join(path, "ifconfig.exe")])
    add(UDHCPC, [shutil.which("busybox"), "/etc/udhcpc/default.script"],
        "udhcpc is one applet of the busybox binary")
    hooks = sorted(os.path.join("/usr/lib/dhcpcd/dhcpcd-hooks", h)
                   for h in os.listdir("/usr/lib/dhcpcd/dhcpcd-hooks"))
    add(DHCPCD, [shutil.which("dhcpcd"), "/usr/lib/dhcpcd/dhcpcd-run-hooks", *hooks],
        "with its hook scripts")
    add(DHCLIENT, [shutil.which("dhclient"), shutil.which("dhclient-script")],
        "ISC's DNS libraries are linked in")
    shutil.rmtree(tmp)
    return rows


# ---------------------------------------------------------------- report

def versions(args):
    def first_line(*cmd):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.stdout.strip().splitlines()[0] if r.stdout.strip() else "?"

    def pkg(name):
        return sh("dpkg-query", "-W", "-f=${Version}", name, check=False) or "?"

    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    rev = sh("git", "-C", HERE, "describe", "--always", "--dirty", check=False).strip()
    return {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "kernel": platform.release(),
        "machine": f"{cpu}, {os.cpu_count()} CPUs",
        "os": first_line("sh", "-c", ". /etc/os-release; echo $PRETTY_NAME"),
        "dorvan": f"v0.2.0 ({rev}), {args.build_note}",
        UDHCPC: f"busybox {pkg('busybox')}, udhcpc {pkg('udhcpc')}",
        DHCPCD: f"dhcpcd-base {pkg('dhcpcd-base')}",
        DHCLIENT: f"isc-dhcp-client {pkg('isc-dhcp-client')}",
        "dnsmasq": f"dnsmasq-base {pkg('dnsmasq-base')}",
    }


def dhcp_seq(rows):
    seqs = [" ".join(r["dhcp"]) for r in rows]
    return max(set(seqs), key=seqs.count) if seqs else ""


def other_frames(rows):
    counts = {}
    for r in rows:
        for k in r["frames"]:
            if k not in DHCP_TYPES.values() and k not in ("BOOTP", "DHCP?"):
                counts[k] = counts.get(k, 0) + 1
    n = max(1, len(rows))
    return ", ".join(f"{v / n:g} {k}" for k, v in sorted(counts.items())) or "none"


def report(args, meta, tim, idl, scl, siz):
    L = []
    L.append("# dorvan benchmark results\n")
    L.append(f"- Date: {meta['date']}")
    L.append(f"- Kernel: {meta['kernel']}; {meta['os']}; {meta['machine']}")
    for k in ("dorvan", UDHCPC, DHCPCD, DHCLIENT, "dnsmasq"):
        L.append(f"- {k}: {meta[k]}")
    L.append(f"- Runs per figure: {args.runs}; idle window: {args.idle} s; "
             f"figures are median (min–max)")
    L.append("- Server: dnsmasq with --no-ping (its 3-second ping of a new address is the "
             "server's time); every client in its own network namespace with IPv6 off, "
             "behind a veth pair")
    L.append("")
    if tim:
        L.append("## Time to a configured interface (ms)\n")
        L.append("From the start of the command until lan0 holds the leased address; "
                 "the front end's exit for dorvan. Breakdown from the capture on the "
                 "server's veth.\n")
        L.append("| client | to address | front end exits | start → DISCOVER | DISCOVER → ACK | "
                 "ACK → address |")
        L.append("|---|---|---|---|---|---|")
        for c, rows in tim.items():
            ok = [r for r in rows if r["t_addr"] is not None]
            exit_s = stats([r["t_exit"] for r in ok]) if c.startswith("dorvan") else None
            L.append(f"| {c} | {fmt(stats([r['t_addr'] for r in ok]))} | "
                     f"{fmt(exit_s) if exit_s else 'stays'} | "
                     f"{fmt(stats([r['discover'] for r in ok]))} | "
                     f"{fmt(stats([r['ack'] - r['discover'] for r in ok if r['ack'] is not None and r['discover'] is not None]))} | "
                     f"{fmt(stats([r['t_addr'] - r['ack'] for r in ok if r['ack'] is not None]))} |"
                     + (f" {len(rows) - len(ok)} runs failed |" if len(ok) < len(rows) else ""))
        L.append("")
        L.append("## Packets on the wire for one lease\n")
        L.append(f"Counted on the server's veth from the start of the command until "
                 f"{args.settle:g} s after the address was set.\n")
        L.append("| client | DHCP messages | sequence | other frames per run |")
        L.append("|---|---|---|---|")
        for c, rows in tim.items():
            L.append(f"| {c} | {fmt(stats([len(r['dhcp']) for r in rows]), unit=lambda v: f'{v:g}')} | "
                     f"{dhcp_seq(rows)} | {other_frames(rows)} |")
        L.append("")
    if idl:
        L.append(f"## Idle cost over {args.idle} s and memory, holding the lease(s)\n")
        L.append("All threads of all the client's processes. CPU from the scheduler's "
                 "run time; memory at the end of the window, in KiB: RSS (VmRSS, with the "
                 "shared C library's pages in full), peak RSS (VmHWM), PSS (shared pages "
                 "divided among the processes that map them), and private anonymous memory "
                 "(RssAnon: heap, stacks, data).\n")
        L.append("| client | processes (threads) | context switches | CPU ms | "
                 "RSS | peak RSS | PSS | anon |")
        L.append("|---|---|---|---|---|---|---|---|")
        for r in idl:
            L.append(f"| {r['label']} | {r['processes']} ({r['threads']}) | {r['ctxt']} | "
                     f"{r['cpu_ms']:.2f} | {r['VmRSS']} | {r['VmHWM']} | {r['Pss']} | {r['RssAnon']} |")
        L.append("")
    if siz:
        L.append("## Size of what a user installs (stripped)\n")
        L.append("| client | bytes | files | links against |")
        L.append("|---|---|---|---|")
        for r in siz:
            note = f" ({r['note']})" if r["note"] else ""
            L.append(f"| {r['client']} | {r['bytes']} | {', '.join(r['files'])}{note} | "
                     f"{', '.join(r['needed'])} |")
        L.append("")
    if scl:
        L.append("## Scale: time until all k interfaces are configured (ms)\n")
        L.append("Each interface has its own dnsmasq. \"one dead\": lan0's server does not "
                 "answer; the time is until the other k-1 are configured. dorvan gets one "
                 "`dorvan /req lanN` per interface, in order, with no daemon running; "
                 "udhcpc runs one process per interface; dhcpcd (without its start delay "
                 "and address probe) and dhclient one process for all.\n")
        keys = list(scl.keys())
        L.append("| client | " + " | ".join(scale_label(k) for k in keys) + " |")
        L.append("|---|" + "---|" * len(keys))
        for c in scl[keys[0]]:
            cells = []
            for k in keys:
                vals = scl[k][c]
                s = stats(vals)
                miss = sum(v is None for v in vals)
                cells.append(fmt(s) + (f" ({miss} timed out)" if miss else ""))
            L.append(f"| {c} | " + " | ".join(cells) + " |")
        L.append("")
    return "\n".join(L)


def scale_label(key):
    return f"k={key[:-1]}, one dead" if key.endswith("d") else f"k={key}"


def plot_data(out, tim, scl):
    if tim:
        with open(os.path.join(out, "time.dat"), "w") as f:
            f.write("# client median_ms min_ms max_ms\n")
            for i, (c, rows) in enumerate(tim.items()):
                s = stats([r["t_addr"] for r in rows])
                if s:
                    f.write(f'{i} "{c}" {s["median"] * 1000:.2f} {s["min"] * 1000:.2f} '
                            f'{s["max"] * 1000:.2f}\n')
    if scl:
        with open(os.path.join(out, "scale.dat"), "w") as f:
            keys = list(scl.keys())
            for series_dead in (False, True):
                for c in scl[keys[0]]:
                    f.write(f'"{c}{", one dead" if series_dead else ""}"\n')
                    for key in keys:
                        if key.endswith("d") != series_dead:
                            continue
                        k = int(key.rstrip("d"))
                        s = stats(scl[key][c])
                        if s:
                            f.write(f"{k} {s['median'] * 1000:.2f} {s['min'] * 1000:.2f} "
                                    f"{s['max'] * 1000:.2f}\n")
                    f.write("\n\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvan", required=True, help="build directory with dorvan and ifconfig.exe")
    ap.add_argument("--build-note", default="")
    ap.add_argument("--variant", action="append", default=[], metavar="LABEL=DIR",
                    help="another dorvan build, measured beside the release build")
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--idle", type=int)
    ap.add_argument("--only", default="timing,idle,scale,size")
    ap.add_argument("--ks", help="comma-separated k values for the scale series")
    ap.add_argument("--clients", help="comma-separated subset: dorvan,udhcpc,dhcpcd,dhclient")
    args = ap.parse_args()
    args.variant = [tuple(v.split("=", 1)) for v in args.variant]
    args.runs = args.runs or (3 if args.quick else 7)
    args.idle = args.idle or (10 if args.quick else 60)
    args.settle = 1.0 if args.quick else 2.0
    args.ks = [int(k) for k in args.ks.split(",")] if args.ks else [1, 3] if args.quick else [1, 3, 9]
    only = set(args.only.split(","))
    if args.clients:
        keep = set(args.clients.split(","))
        global PEERS
        PEERS = [p for p in PEERS if slug(p).split("-")[-1] in keep]
        args.with_dorvan = "dorvan" in keep
    else:
        args.with_dorvan = True
    os.makedirs(args.out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="dorvan-bench.")

    with open("/etc/resolv.conf", "rb") as f:
        host_resolv = hashlib.sha256(f.read()).hexdigest()
    clients = Clients(args.dorvan, args.variant)
    meta = versions(args)
    tim = idl = scl = siz = None
    try:
        if "timing" in only:
            log("time to a configured interface and packets")
            tim = timing(args, clients, root)
        if "idle" in only:
            log("idle cost and memory")
            idl = idle(args, clients, root)
        if "scale" in only:
            log("scale")
            scl = scale(args, clients, root)
        if "size" in only:
            siz = sizes(args)
    finally:
        if not os.environ.get("KEEP_BENCH_DIRS"):
            shutil.rmtree(root, ignore_errors=True)
    with open("/etc/resolv.conf", "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != host_resolv:
            log("WARNING: the host's /etc/resolv.conf changed during the run")
    text = report(args, meta, tim, idl, scl, siz)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "raw.json"), "w") as f:
        json.dump({"meta": meta, "timing": tim, "idle": idl, "scale": scl, "size": siz}, f,
                  indent=1)
    plot_data(args.out, tim, scl)
    print(text)


if __name__ == "__main__":
    main()
