# The results as the reader gets them: results.md (the versions, then one
# table a measurement) and the data of the two pictures (bench/plot.gp).
import datetime
import os
import platform
import subprocess

from capture import DHCP_TYPES
from clients import DHCPCD, DHCLIENT, UDHCPC
from measure import stats
from sandbox import HERE, sh


def ms(v):
    return "–" if v is None else f"{v * 1000:.0f}" if v >= 0.1 else f"{v * 1000:.1f}"


def fmt(s, unit=ms):
    if s is None:
        return "–"
    return f"{unit(s['median'])} ({unit(s['min'])}–{unit(s['max'])})"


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
