# The capture on a sandbox's server end (dumpcap) and what its frames are:
# each a DHCP message type, ARP, IPv6, IPv4 or other.
import os
import signal
import struct
import subprocess
import time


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
