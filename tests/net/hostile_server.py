# A scripted DHCP server for the tests of broken and hostile peers (run with
# /usr/bin/python3 in the server namespace). It answers the client's
# DHCPDISCOVER and DHCPREQUESTs on srv0, and sends before each good answer
# the bad ones that the mode asks for.
#
#   hostile_server.py CLIENT_MAC READY_FILE screening
#       one DHCPDISCOVER, one DHCPREQUEST in INIT and one renewal, each
#       preceded by every kind of reply that must not be taken; then exits.
#   hostile_server.py CLIENT_MAC READY_FILE serve [KEY=VALUE...]
#       answers every DHCPDISCOVER and DHCPREQUEST until killed, with:
#         yiaddr=A mask=M|none lease=SECONDS|none routers=N|A,B... dns=N
#         domain=HEX (option 15's bytes)  skip=K (no answer to every K-th
#         DHCPREQUEST, counting from the first)  server=A
#         renew_masks=M|none,...  renew_yiaddrs=A,...  the mask and address
#         of the acknowledgement of the k-th renewal or rebinding (a
#         DHCPREQUEST with ciaddr); the last one for every later one
#       Each message received is logged to stdout as "TYPE ciaddr".
#   hostile_server.py CLIENT_MAC READY_FILE stray SECONDS
#       broadcasts a DHCPOFFER for another client every SECONDS, for ever.
#   hostile_server.py CLIENT_MAC READY_FILE late SECONDS...
#       answers no DHCPDISCOVER, but broadcasts a DHCPOFFER for another
#       client each of SECONDS after each; logs "DISCOVER <arrival time>".
import socket
import threading
import struct
import sys
import time

# (From its modules: all of scapy takes twice as long to load.)
from scapy.arch import get_if_hwaddr
from scapy.config import conf
from scapy.layers.inet import IP, UDP, fragment
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.sendrecv import sendp, sniff

conf.verb = 0
CLIENT = bytes.fromhex(sys.argv[1].replace(':', ''))
READY = sys.argv[2]
MODE = sys.argv[3]
FOREIGN = bytes.fromhex('02005e100a0b')
COOKIE = bytes([99, 130, 83, 99])
DISCOVER, OFFER, REQUEST, ACK, NAK = 1, 2, 3, 5, 6


def addr(text):
    return socket.inet_aton(text)


def option(code, data):
    return bytes([code, len(data)]) + data


def message(xid, options, chaddr=CLIENT, yiaddr='10.77.0.60', cookie=True, lead=b'', end=True):
    """A reply: header, cookie, `lead` (raw bytes, PADs say), the options, END."""
    b = bytearray(240)
    b[0:4] = bytes([2, 1, 6, 0])
    b[4:8] = xid
    b[10] = 0x80
    b[16:20] = addr(yiaddr)
    b[28:34] = chaddr
    if cookie:
        b[236:240] = COOKIE
    b += lead + b''.join(options) + (b'\xff' if end else b'')
    return bytes(b)


def good(kind, xid, server='10.77.0.1', lease=20, **fields):
    options = [option(53, bytes([kind])), option(54, addr(server)), option(51, struct.pack('>I', lease)),
               option(1, addr('255.255.255.0')), option(3, addr('10.77.0.1')), option(6, addr('10.77.0.1'))]
    return message(xid, options, **fields)


def send(payload, source='10.77.0.1'):
    frame = (Ether(dst='ff:ff:ff:ff:ff:ff', src=get_if_hwaddr('srv0')) /
             IP(src=source, dst='255.255.255.255') / UDP(sport=67, dport=68) / Raw(payload))
    sendp(frame, iface='srv0')
    time.sleep(0.05)


def send_fragments(payload):
    packet = IP(src='10.77.0.1', dst='255.255.255.255') / UDP(sport=67, dport=68) / Raw(payload)
    for piece in fragment(packet, fragsize=1000):
        sendp(Ether(dst='ff:ff:ff:ff:ff:ff', src=get_if_hwaddr('srv0')) / piece, iface='srv0')
    time.sleep(0.05)


def other(xid):
    return struct.pack('=I', (struct.unpack('=I', xid)[0] + 1) & 0xFFFFFFFF)


# The good replies of the screening run start their options after 1000 PAD
# bytes, so that a prefix of one (a short datagram) holds no option at all.
PADS = bytes(1000)
SHORT = (1, 10, 239, 240, 300)


def truncated(kind, xid):
    whole = good(kind, xid, lead=PADS)
    for length in SHORT:
        send(whole[:length])


def screening_discover(xid):
    send(good(OFFER, xid, chaddr=FOREIGN))                      # another client
    send(good(OFFER, other(xid)))                               # another transaction
    send(good(ACK, xid))                                        # not an offer
    send(message(xid, [option(53, bytes([NAK])), option(54, addr('10.77.0.1'))], yiaddr='0.0.0.0'))
    send(good(OFFER, xid, cookie=False))                        # no magic cookie
    truncated(OFFER, xid)                                       # short datagrams
    # 2000 bytes (the link carries them whole): the type lies beyond 1472.
    send(good(OFFER, xid, lead=bytes(1730)))
    # The same in two IP fragments: not read at all (no line).
    send_fragments(good(OFFER, xid, lead=bytes(1730)))
    # 1472 bytes whose option 53 says 4 bytes where only 2 are left.
    body = message(xid, [], lead=bytes(1229), end=False)
    send(body + bytes([53, 4, OFFER]))
    send(message(xid, [], lead=PADS, end=False))                # a thousand PADs and nothing else
    send(good(OFFER, xid, lead=PADS))                           # the one to take


def screening_request(xid):
    send(good(OFFER, xid))                                      # not an acknowledgement
    send(message(xid, [option(53, bytes([NAK])), option(54, addr('10.77.0.1'))], yiaddr='0.0.0.0'))
    truncated(ACK, xid)
    send(good(ACK, xid, lead=PADS))


def screening_renew(xid):
    truncated(ACK, xid)
    send(message(xid, [option(53, bytes([NAK])), option(54, addr('10.77.0.1'))], yiaddr='0.0.0.0'))
    send(good(ACK, xid, lead=PADS))


def kind_of(data):
    at = 240
    while at + 2 < len(data) and data[at] != 255:
        if data[at] == 0:
            at += 1
            continue
        if data[at] == 53:
            return data[at + 2]
        at += 2 + data[at + 1]
    return 0


def run_screening():
    # (message type, whether ciaddr is set, answer)
    script = [(DISCOVER, False, screening_discover), (REQUEST, False, screening_request),
              (REQUEST, True, screening_renew)]

    def handle(p):
        data = bytes(p[UDP].payload)
        if not (len(data) > 242 and data[28:34] == CLIENT and data[236:240] == COOKIE):
            return
        kind, renewing, answer = script[0]
        if kind_of(data) != kind or (data[12:16] != bytes(4)) != renewing:
            return
        script.pop(0)
        answer(data[4:8])

    sniff(iface='srv0', filter='udp dst port 67', prn=handle, stop_filter=lambda p: not script,
          started_callback=lambda: open(READY, 'w').close(), timeout=90)
    if script:
        sys.exit('the client sent no message of type %d' % script[0][0])


def run_serve(settings):
    yiaddr = settings.get('yiaddr', '10.77.0.60')
    server = settings.get('server', '10.77.0.1')
    skip = int(settings.get('skip', '0'))
    mask = settings.get('mask', '255.255.255.0')
    renew_masks = settings.get('renew_masks', mask).split(',')
    renew_yiaddrs = settings.get('renew_yiaddrs', yiaddr).split(',')
    options = []
    if settings.get('lease', '120') != 'none':
        options.append(option(51, struct.pack('>I', int(settings.get('lease', '120')))))
    routers = settings.get('routers', '1')
    if '.' in routers:
        options.append(option(3, b''.join(addr(a) for a in routers.split(','))))
    elif int(routers):
        # 255 bytes: 63 addresses and 3 bytes that make no address.
        data = b''.join(addr('10.77.0.%d' % (1 + i)) for i in range(int(routers)))
        options.append(option(3, data + (b'\x01\x02\x03' if int(routers) == 63 else b'')))
    dns = int(settings.get('dns', '1'))
    if dns:
        data = b''.join(addr('10.77.0.%d' % (100 + i)) for i in range(dns))
        options.append(option(6, data + (b'\x01\x02\x03' if dns == 63 else b'')))
    if 'domain' in settings:
        options.append(option(15, bytes.fromhex(settings['domain'])))
    requests = [0]
    renewals = [0]

    def handle(p):
        data = bytes(p[UDP].payload)
        if not (len(data) > 242 and data[28:34] == CLIENT and data[236:240] == COOKIE):
            return
        kind = kind_of(data)
        print('%d %s' % (kind, socket.inet_ntoa(data[12:16])), flush=True)
        if kind == REQUEST:
            requests[0] += 1
            if skip and requests[0] % skip == 1 % skip:
                return
        answer = {DISCOVER: OFFER, REQUEST: ACK}.get(kind)
        if answer:
            granted, granted_mask = yiaddr, mask
            if kind == REQUEST and data[12:16] != bytes(4):
                k = min(renewals[0], len(renew_masks) - 1), min(renewals[0], len(renew_yiaddrs) - 1)
                renewals[0] += 1
                granted_mask, granted = renew_masks[k[0]], renew_yiaddrs[k[1]]
            masked = [option(1, addr(granted_mask))] if granted_mask != 'none' else []
            send(message(data[4:8], [option(53, bytes([answer])), option(54, addr(server))] + masked + options,
                         yiaddr=granted), source=server)

    sniff(iface='srv0', filter='udp dst port 67', prn=handle,
          started_callback=lambda: open(READY, 'w').close())


def run_stray(seconds):
    open(READY, 'w').close()
    while True:
        send(good(OFFER, b'\x11\x22\x33\x44', chaddr=FOREIGN))
        time.sleep(seconds)


def run_late(delays):
    # The frame is built once and each copy leaves through one open socket
    # when it is due: building and sending it with scapy takes tens of
    # milliseconds of CPU, and on a busy host that made the last reply late.
    frame = bytes(Ether(dst='ff:ff:ff:ff:ff:ff', src=get_if_hwaddr('srv0')) /
                  IP(src='10.77.0.1', dst='255.255.255.255') / UDP(sport=67, dport=68) /
                  Raw(good(OFFER, b'\x11\x22\x33\x44', chaddr=FOREIGN)))
    out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    out.bind(('srv0', 0))

    def handle(p):
        data = bytes(p[UDP].payload)
        if len(data) > 242 and data[28:34] == CLIENT and data[236:240] == COOKIE and kind_of(data) == DISCOVER:
            print('DISCOVER %.6f' % p.time, flush=True)
            for delay in delays:
                late = delay - (time.time() - float(p.time))
                threading.Timer(late, out.send, [frame]).start()

    sniff(iface='srv0', filter='udp dst port 67', prn=handle,
          started_callback=lambda: open(READY, 'w').close())


if MODE == 'screening':
    run_screening()
elif MODE == 'stray':
    run_stray(float(sys.argv[4]))
elif MODE == 'late':
    run_late([float(a) for a in sys.argv[4:]])
else:
    run_serve(dict(arg.split('=', 1) for arg in sys.argv[4:]))
