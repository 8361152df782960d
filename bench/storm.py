#!/usr/bin/env python3
"""A boot storm: N hosts on one bridge ask one kea server for a lease, all
released at once; the time until the last host is bound, for dorvan and
for busybox udhcpc, in alternating runs. Run as root (bench/run.sh has
installed what it needs, kea-dhcp4 apart):

    sudo bench/storm.py --dorvan build-bench [--hosts 200] [--runs 3]

Each host is a network namespace with one link, lan0, whose peer is a port
of the bridge in the server's namespace. dorvan runs as `dorvan /req lan0
/wait 30` in each host (a daemon per host), with its log and files in a
directory of the host's own; udhcpc as `udhcpc -f -q -n -i lan0` with a
script that sets the address and the default route (never the machine's
/etc/resolv.conf). A host is bound when its client's command has ended
with the address set; every client is started by a process of this script
that entered the host's namespace and waits on one barrier, so all of them
start within a few milliseconds."""
import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
TAG = f"dvst{os.getpid() % 100000}"

UDHCPC_SCRIPT = """#!/bin/sh
case "$1" in
  deconfig) ip -4 addr flush dev "$interface" ;;
  bound|renew)
    ip addr add "$ip/${mask:-24}" dev "$interface"
    [ -n "$router" ] && ip route add default via "${router%% *}" dev "$interface" ;;
esac
exit 0
"""


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Storm:
    def __init__(self, hosts, root):
        self.hosts = hosts
        self.server = f"{TAG}s"
        self.names = [f"{TAG}h{i}" for i in range(hosts)]
        self.dir = tempfile.mkdtemp(prefix="dorvan-storm.", dir=root)
        self.made = []
        self.kea = None
        sh("ip", "netns", "add", self.server)
        self.made.append(self.server)
        sh("ip", "-n", self.server, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.server, "addr", "add", "10.80.0.1/22", "dev", "br0")
        sh("ip", "-n", self.server, "link", "set", "br0", "up")
        batch = []
        for i, ns in enumerate(self.names):
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            batch += [f"link add p{i} type veth peer name lan0 netns {ns}",
                      f"link set p{i} master br0", f"link set p{i} up"]
        with open(os.path.join(self.dir, "server.batch"), "w") as f:
            f.write("\n".join(batch) + "\n")
        sh("ip", "-n", self.server, "-batch", os.path.join(self.dir, "server.batch"))
        for ns in self.names:
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        self.start_kea()

    def start_kea(self):
        conf = os.path.join(self.dir, "kea.json")
        with open(conf, "w") as f:
            json.dump({"Dhcp4": {
                "interfaces-config": {"interfaces": ["br0"], "dhcp-socket-type": "raw"},
                "lease-database": {"type": "memfile", "persist": False},
                "valid-lifetime": 3600,
                "subnet4": [{"id": 1, "subnet": "10.80.0.0/22",
                             "pools": [{"pool": "10.80.1.0 - 10.80.3.250"}],
                             "option-data": [{"name": "routers", "data": "10.80.0.1"},
                                             {"name": "domain-name-servers", "data": "10.80.0.1"}]}],
                "loggers": [{"name": "kea-dhcp4", "severity": "WARN",
                             "output_options": [{"output": os.path.join(self.dir, "kea.log")}]}]}}, f)
        env = dict(os.environ, KEA_LOCKFILE_DIR=self.dir, KEA_PIDFILE_DIR=self.dir)
        self.kea = subprocess.Popen(["ip", "netns", "exec", self.server, "kea-dhcp4", "-c", conf],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        if self.kea.poll() is not None:
            raise RuntimeError("kea-dhcp4 did not start")

    def reset(self):
        sh("ip", "-n", self.server, "neigh", "flush", "all", check=False)
        for ns in self.names:
            left = sh("ip", "netns", "pids", ns, check=False).split()
            for pid in left:
                os.kill(int(pid), signal.SIGKILL)
            sh("ip", "-n", ns, "-4", "addr", "flush", "dev", "lan0")
            sh("ip", "-n", ns, "link", "set", "lan0", "up")
        # kea forgets nothing between runs: a new server for each one.
        self.kea.terminate()
        self.kea.wait()
        self.start_kea()

    def run(self, client, dorvan):
        """Starts the client in every host at once; seconds until each ended."""
        barrier_r, barrier_w = os.pipe()
        children = {}
        for i, ns in enumerate(self.names):
            work = os.path.join(self.dir, f"{client}-{i}")
            os.makedirs(os.path.join(work, "etc"), exist_ok=True)
            if client == "dorvan":
                cmd = [dorvan, "/req", "lan0", "/wait", "30"]
            else:
                script = os.path.join(self.dir, "udhcpc.script")
                with open(script, "w") as f:
                    f.write(UDHCPC_SCRIPT)
                os.chmod(script, 0o755)
                cmd = ["udhcpc", "-f", "-q", "-n", "-t", "10", "-i", "lan0", "-s", script]
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(barrier_w)
                    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
                    if libc.setns(fd, CLONE_NEWNET) != 0:
                        os._exit(120)
                    os.chdir(work)
                    out = os.open("out.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                    os.dup2(out, 1)
                    os.dup2(out, 2)
                    os.read(barrier_r, 1)  # returns when the barrier closes
                    os.execvpe(cmd[0], cmd, dict(os.environ, ETC=os.path.join(work, "etc")))
                finally:
                    os._exit(121)
            children[pid] = i
        os.close(barrier_r)
        time.sleep(0.5)  # every child waits at the barrier
        t0 = time.monotonic()
        os.close(barrier_w)
        ended = {}
        failed = 0
        while children:
            pid, status = os.wait()
            i = children.pop(pid, None)
            if i is None:
                continue
            ended[i] = time.monotonic() - t0
            if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                failed += 1
        bound = sum(1 for ns in self.names
                    if "10.80." in sh("ip", "-n", ns, "-4", "-o", "addr", "show", "dev", "lan0"))
        return sorted(ended.values()), bound, failed

    def stop_dorvans(self, dorvan):
        for i, ns in enumerate(self.names):
            work = os.path.join(self.dir, f"dorvan-{i}")
            subprocess.run(["ip", "netns", "exec", ns, dorvan, "/q"], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, ETC=os.path.join(work, "etc")))

    def destroy(self):
        if self.kea and self.kea.poll() is None:
            self.kea.terminate()
            self.kea.wait()
        for ns in self.made:
            for pid in sh("ip", "netns", "pids", ns, check=False).split():
                os.kill(int(pid), signal.SIGKILL)
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvan", required=True, help="build directory with dorvan and ifconfig.exe")
    ap.add_argument("--hosts", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    dorvan = os.path.join(os.path.abspath(args.dorvan), "dorvan")
    root = tempfile.mkdtemp(prefix="dorvan-storm-root.")
    storm = None
    results = {"dorvan": [], "udhcpc": []}
    try:
        log(f"{args.hosts} hosts on one bridge, kea-dhcp4")
        storm = Storm(args.hosts, root)
        for r in range(args.runs):
            for client in (["dorvan", "udhcpc"] if r % 2 == 0 else ["udhcpc", "dorvan"]):
                storm.reset()
                ended, bound, failed = storm.run(client, dorvan)
                last = ended[-1] if ended else float("nan")
                log(f"{client} run {r}: {bound}/{args.hosts} bound, last after {last:.2f} s, "
                    f"half after {ended[len(ended) // 2]:.2f} s, {failed} failed")
                results[client].append({"last": last, "median": ended[len(ended) // 2],
                                        "bound": bound, "failed": failed})
                if client == "dorvan":
                    storm.stop_dorvans(dorvan)
    finally:
        if storm:
            storm.destroy()
        shutil.rmtree(root, ignore_errors=True)
    print(f"| client | last host bound (s), median of {args.runs} (min–max) | half of the hosts bound (s) | hosts bound |")
    print("|---|---|---|---|")
    for client, rows in results.items():
        if not rows:
            continue
        last = [x["last"] for x in rows]
        half = [x["median"] for x in rows]
        print(f"| {client} | {statistics.median(last):.2f} ({min(last):.2f}–{max(last):.2f}) | "
              f"{statistics.median(half):.2f} | {min(x['bound'] for x in rows)}/{args.hosts} |")


if __name__ == "__main__":
    main()
