# The benchmark's sandbox network: a client namespace whose lanN are veth
# pairs to a server namespace with one dnsmasq per link, and the runner
# (lib/runner.py) that starts a client in it and reports what it saw.
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "lib", "runner.py")
PYTHON = "/usr/bin/python3"
TAG = f"dvb{os.getpid() % 100000}"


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
        # dnsmasq writes and fsyncs its lease file before each DHCPACK: on a
        # slow disk that is the server's time in every client's figures.
        # BENCH_SERVER_LEASES=memory keeps the file on /dev/shm instead.
        self.leases = self.dir
        if os.environ.get("BENCH_SERVER_LEASES") == "memory":
            self.leases = tempfile.mkdtemp(prefix=f"dorvan-bench-{name}-leases.", dir="/dev/shm")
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
             f"--dhcp-leasefile={self.leases}/dnsmasq{n}.leases",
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
        if self.leases != self.dir:
            shutil.rmtree(self.leases, ignore_errors=True)


def ns_pids(ns):
    return [int(p) for p in sh("ip", "netns", "pids", ns, check=False).split()]


def proc_cmd(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return " ".join(a.decode() for a in f.read().split(b"\0") if a)
    except OSError:
        return "?"
