#!/usr/bin/python3
# dorvan side by side with busybox udhcpc, dhcpcd and ISC dhclient, on one
# sandbox network (namespaces, veth pairs, dnsmasq) in one run, so that the
# figures are ratios that hold on a noisy machine. Started by bench/run.sh,
# which installs the packages and builds dorvan first.
#
#   bench.py --dorvan BUILD_DIR --out RESULTS_DIR [--quick] [--runs N]
#            [--idle SECS] [--only timing,idle,scale,size]
#
# The parts, each a module beside this one: sandbox.py (the sandbox network
# and the runner), clients.py (the clients and their run specs), capture.py
# (the capture and its frames), measure.py (the processes' cost, the
# statistics), phases.py (the measurements), report.py (results.md and the
# pictures' data).
import argparse
import hashlib
import json
import os
import shutil
import tempfile

from clients import PEERS, Clients, slug
from phases import idle, scale, sizes, timing
from report import plot_data, report, versions
from sandbox import log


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
        PEERS[:] = [p for p in PEERS if slug(p).split("-")[-1] in keep]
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
