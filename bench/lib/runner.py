#!/usr/bin/python3
# One client run inside a client namespace, started there by the driver
# (bench.py) through `ip netns exec`:
#
#   runner.py SPEC_JSON
#
# It gives the client a private view of the files a DHCP client writes
# (an overlay over /etc, empty state directories), watches the kernel's
# address events over netlink, starts the client's commands and reports,
# as one JSON line on standard output, when each watched interface got its
# address, when each command exited, and the wall-clock time of the start
# so that the driver can line the run up with its packet capture.
#
# SPEC_JSON fields:
#   workdir   directory of this run (cwd of the commands, logs, overlay)
#   env       extra environment of the commands
#   prep      commands run (and waited for) before the clock starts
#   steps     [{"cmd": [...], "wait": bool}] run from time zero; a step
#             with wait=true is waited for before the next one starts
#   tmpfs     directories that get a tmpfs of their own for this run (the
#             memory file system that a package's state directory is on)
#   watch     {"lanN": "10.77.N."}: interfaces and the address prefix that
#             counts as configured
#   timeout   seconds to wait for every watched address
#   settle    seconds to stay after the last address (packet window)
#   keep      leave the client running and report its processes
#   stop      commands that end the client (run after the settle time);
#             then every process left in the namespace is ended by PID
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

RTMGRP_IPV4_IFADDR = 0x10
RTM_NEWADDR = 20
IFA_ADDRESS = 1
IFA_LOCAL = 2


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def private_files(workdir, tmpfs=()):
    """Makes the files that the clients write private to this run."""
    up, work = os.path.join(workdir, "etc-up"), os.path.join(workdir, "etc-work")
    os.makedirs(up, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    # `ip netns exec` gave us our own mount namespace, a slave of the
    # host's: nothing mounted here is seen outside.
    mount("--make-rprivate", "/")
    mount("-t", "overlay", "overlay", "-o",
          f"lowerdir=/etc,upperdir={up},workdir={work}", "/etc")
    with open("/etc/resolv.conf", "w") as f:
        f.write("# private to this benchmark run\n")
    for d in ("/run/dhcpcd", "/var/lib/dhcpcd", "/var/lib/dhcp"):
        if os.path.isdir(d):
            mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", d)
    # Gone with the namespace, when the run's last process has ended.
    for d in tmpfs:
        os.makedirs(d, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", d)


def netlink_socket():
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((0, RTMGRP_IPV4_IFADDR))
    s.setblocking(False)
    return s


def new_addresses(data):
    """Yields (ifindex, dotted address) of every RTM_NEWADDR in a batch."""
    off = 0
    while off + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, off)
        if length < 16:
            break
        if kind == RTM_NEWADDR and length >= 24:
            family, _plen, _flags, _scope, index = struct.unpack_from("=BBBBI", data, off + 16)
            attrs, end = off + 24, off + length
            found = {}
            while attrs + 4 <= end:
                alen, atype = struct.unpack_from("=HH", data, attrs)
                if alen < 4:
                    break
                if atype in (IFA_ADDRESS, IFA_LOCAL) and family == socket.AF_INET and alen >= 8:
                    found[atype] = socket.inet_ntoa(data[attrs + 4:attrs + 8])
                attrs += (alen + 3) & ~3
            addr = found.get(IFA_LOCAL) or found.get(IFA_ADDRESS)
            if addr:
                yield index, addr
        off += (length + 3) & ~3


def my_netns():
    return os.stat("/proc/self/ns/net").st_ino


def namespace_pids(exclude):
    """Processes in this network namespace, other than those named."""
    me, pids = my_netns(), []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in exclude:
            continue
        try:
            if os.stat(f"/proc/{name}/ns/net").st_ino == me:
                with open(f"/proc/{name}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        pids.append(int(name))
        except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError):
            pass
    return pids


def cmd_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def end_processes(pids, grace):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    left = list(pids)
    while left and time.monotonic() < deadline:
        left = [p for p in left if alive(p)]
        time.sleep(0.02)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    spec = json.loads(sys.argv[1])
    workdir = spec["workdir"]
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    private_files(workdir, spec.get("tmpfs", []))
    env = dict(os.environ)
    env.update(spec.get("env", {}))
    log = open(os.path.join(workdir, "client.out"), "ab")

    def spawn(cmd):
        return subprocess.Popen(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, start_new_session=True)

    for cmd in spec.get("prep", []):
        subprocess.run(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       stdout=log, stderr=log, timeout=30)
    if spec.get("prep"):
        time.sleep(spec.get("prep_settle", 0))

    watch = {}
    for name, prefix in spec["watch"].items():
        watch[socket.if_nametoindex(name)] = (name, prefix)
    nl = netlink_socket()
    poller = select.poll()
    poller.register(nl, select.POLLIN)

    steps = list(spec["steps"])
    running = {}      # pidfd -> (index, Popen)
    exits = [None] * len(steps)
    started = [None] * len(steps)
    addrs = {}
    next_step = 0
    waiting_on = None

    t0_real = time.time_ns()
    t0 = time.monotonic()

    def now():
        return time.monotonic() - t0

    def start_steps():
        nonlocal next_step, waiting_on
        while waiting_on is None and next_step < len(steps):
            i = next_step
            next_step += 1
            started[i] = now()
            p = spawn(steps[i]["cmd"])
            fd = os.pidfd_open(p.pid)
            running[fd] = (i, p)
            poller.register(fd, select.POLLIN)
            if steps[i].get("wait"):
                waiting_on = i

    start_steps()
    deadline = spec.get("timeout", 30)
    t_all = None
    while True:
        if t_all is None and len(addrs) == len(watch):
            t_all = max(a["t"] for a in addrs.values())
        fronts_done = all(exits[i] is not None for i, s in enumerate(steps) if s.get("front"))
        if t_all is not None and fronts_done and next_step >= len(steps):
            break
        left = deadline - now()
        if left <= 0:
            break
        for fd, _ev in poller.poll(left * 1000):
            if fd == nl.fileno():
                while True:
                    try:
                        data = nl.recv(65536)
                    except BlockingIOError:
                        break
                    t = now()
                    for index, addr in new_addresses(data):
                        if index in watch and watch[index][0] not in addrs \
                                and addr.startswith(watch[index][1]):
                            addrs[watch[index][0]] = {"t": t, "addr": addr}
            elif fd in running:
                i, p = running.pop(fd)
                poller.unregister(fd)
                os.close(fd)
                p.wait()
                exits[i] = {"t": now(), "rc": p.returncode}
                if waiting_on == i:
                    waiting_on = None
                    start_steps()

    result = {
        "t0_real": t0_real,
        "addrs": addrs,
        "t_all": t_all if len(addrs) == len(watch) else None,
        "steps": [{"cmd": s["cmd"], "start": started[i], "exit": exits[i]}
                  for i, s in enumerate(steps)],
    }
    if t_all is not None:
        time.sleep(max(0.0, t_all + spec.get("settle", 0) - now()))
    result["window_end_real"] = time.time_ns()

    me = {os.getpid()}
    if spec.get("keep"):
        # The client stays; the driver samples it and ends it by PID.
        result["pids"] = [{"pid": p, "cmd": cmd_of(p)} for p in namespace_pids(me)]
    else:
        if spec.get("stop"):
            # The client's own way to end (dorvan /q): it must leave nothing.
            for cmd in spec["stop"]:
                subprocess.run(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, timeout=30)
            deadline = time.monotonic() + 5
            while namespace_pids(me) and time.monotonic() < deadline:
                time.sleep(0.02)
            leftover = namespace_pids(me)
            if leftover:
                result["ended"] = [{"pid": p, "cmd": cmd_of(p)} for p in leftover]
                end_processes(leftover, 2)
        else:
            # A peer ends on SIGTERM, given to the process we started;
            # its helpers (dhcpcd's privilege separation) serve its stop
            # and end with it. Whatever is still there after that, and
            # whatever comes while it stops (hook scripts), gets it too,
            # and SIGKILL after a second: the measurement is over (dhcpcd
            # may take seconds to stop when it has just started).
            # Reaped at once: a helper that watches for the end of its
            # parent sees a zombie as alive.
            for _i, p in running.values():
                p.terminate()
            for _i, p in running.values():
                try:
                    p.wait(1)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            deadline = time.monotonic() + 1
            signalled = set()
            while time.monotonic() < deadline:
                pids = namespace_pids(me)
                if not pids:
                    break
                for pid in set(pids) - signalled:
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                    signalled.add(pid)
                time.sleep(0.02)
            left = namespace_pids(me)
            if left:
                result["slow_to_end"] = [{"pid": p, "cmd": cmd_of(p)} for p in left]
                end_processes(left, 0.2)
        for _fd, (_i, p) in running.items():
            p.wait()
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
