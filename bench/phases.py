# The benchmark's measurements, one function a table: the time to a
# configured interface with the packets of its lease (timing), the idle
# cost and memory while holding leases (idle), k interfaces at once
# (scale), and the size of what a user installs (sizes).
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time

from capture import DHCP_TYPES, Capture
from clients import (DHCPCD, DHCPCD_FAST, DHCLIENT, DORVAN_COLD, DORVAN_LINKUP, DORVAN_WARM, PEERS,
                     UDHCPC, slug)
from measure import sample
from sandbox import Sandbox, log, ns_pids, proc_cmd, sh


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
