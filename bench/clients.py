# The clients that the benchmark measures, by the names its tables show,
# and how each is started for a set of interfaces: the run spec that the
# runner (lib/runner.py) carries out in the client namespace.
import os
import re


# Clients in the order the tables show them.
DORVAN_COLD = "dorvan (new daemon)"
DORVAN_WARM = "dorvan (daemon running)"
DORVAN_LINKUP = "dorvan (link brought up)"
UDHCPC = "busybox udhcpc"
DHCPCD = "dhcpcd"
DHCPCD_FAST = "dhcpcd, no delay, no ARP probe"
DHCLIENT = "ISC dhclient"
PEERS = [UDHCPC, DHCPCD, DHCLIENT]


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
            # ETC on a memory file system, as the package's /run/dorvan; and
            # /run/dorvan itself (the control pipe and the semaphores), which
            # is one on every Debian system but not on every guest of the
            # bench (the peers' state directories get one too: runner.py).
            spec["tmpfs"] = [env["ETC"], "/run/dorvan"]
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
                # How long it sleeps before the clock starts (BENCH_PREP_SETTLE
                # seconds): its first answer is slower the longer it slept.
                spec["prep_settle"] = float(os.environ.get("BENCH_PREP_SETTLE", "0.3"))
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


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
