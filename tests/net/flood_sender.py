# Floods a link with junk DHCP replies (run with /usr/bin/python3 in the
# server namespace): DHCPOFFERs for another client (or for CHADDR),
# broadcast to port 68 from the server's address (SERVER, default
# 10.77.0.1), RATE a second (in bursts every 10 ms), or as fast as it can
# when RATE is 0.
#
#   flood_sender.py IFACE READY_FILE RATE [CHADDR [SERVER]]
#                                  sends until killed (SIGTERM); prints how
#                                  many it sent
import signal
import socket
import struct
import sys
import time

IFACE, READY, RATE = sys.argv[1], sys.argv[2], int(sys.argv[3])
CHADDR = bytes.fromhex(sys.argv[4].replace(':', '')) if len(sys.argv) > 4 else bytes.fromhex('02005e100a0b')
SERVER = sys.argv[5] if len(sys.argv) > 5 else '10.77.0.1'
BURST_SECONDS = 0.01


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(source_mac):
    payload = bytearray(300)
    payload[0:4] = bytes([2, 1, 6, 0])
    payload[4:8] = b'\x11\x22\x33\x44'
    payload[16:20] = socket.inet_aton(SERVER.rsplit('.', 1)[0] + '.99')
    payload[28:34] = CHADDR
    payload[236:240] = bytes([99, 130, 83, 99])
    payload[240:249] = bytes([53, 1, 2, 54, 4]) + socket.inet_aton(SERVER)
    payload[249] = 255
    src, dst = socket.inet_aton(SERVER), socket.inet_aton('255.255.255.255')
    udp = struct.pack('!HHHH', 67, 68, 8 + len(payload), 0) + payload
    pseudo = src + dst + struct.pack('!BBH', 0, 17, len(udp))
    udp = udp[:6] + struct.pack('!H', checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    return b'\xff' * 6 + source_mac + b'\x08\x00' + ip + udp


sent = 0
stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((IFACE, 0))
junk = frame(s.getsockname()[4])
open(READY, 'w').close()
start = time.monotonic()
while not stop:
    # Catch up with the rate: what is due by now, then wait for the next burst.
    due = int((time.monotonic() - start) * RATE) if RATE else sent + 1000
    while sent < due and not stop:
        try:
            s.send(junk)
        except OSError:
            pass
        sent += 1
    if RATE:
        time.sleep(BURST_SECONDS)
print('sent', sent, flush=True)
