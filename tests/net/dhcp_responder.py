# A scripted DHCP server for the screening test (run with /usr/bin/python3
# in the server namespace): answers the client's DHCPDISCOVER and its
# DHCPREQUESTs with the replies a real network can bring, wrong ones first.
#
#   dhcp_responder.py CLIENT_MAC READY_FILE
import socket
import struct
import sys
import time

# (From its modules: all of scapy takes twice as long to load.)
from scapy.arch import get_if_hwaddr
from scapy.config import conf
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.sendrecv import sendp, sniff

conf.verb = 0
CLIENT = bytes.fromhex(sys.argv[1].replace(':', ''))
READY = sys.argv[2]
FOREIGN = bytes.fromhex('02005e100a0b')
OFFER, ACK, NAK = 2, 5, 6


def reply(kind, xid, chaddr=CLIENT, yiaddr='10.77.0.60', server='10.77.0.1', cookie=True):
    b = bytearray(300)
    b[0:4] = bytes([2, 1, 6, 0])
    b[4:8] = xid
    b[10] = 0x80
    b[16:20] = socket.inet_aton(yiaddr)
    b[28:34] = chaddr
    if cookie:
        b[236:240] = bytes([99, 130, 83, 99])
    options = bytes([53, 1, kind])
    if server:
        options += bytes([54, 4]) + socket.inet_aton(server)
    options += bytes([51, 4]) + struct.pack('>I', 120) + bytes([1, 4]) + socket.inet_aton('255.255.255.0') + b'\xff'
    b[240:240 + len(options)] = options
    return bytes(b)


def send(payload, iface='srv0', source='10.77.0.1'):
    frame = (Ether(dst='ff:ff:ff:ff:ff:ff', src=get_if_hwaddr(iface)) /
             IP(src=source, dst='255.255.255.255') / UDP(sport=67, dport=68) / Raw(payload))
    sendp(frame, iface=iface)
    time.sleep(0.05)


def other(xid):
    return struct.pack('=I', (struct.unpack('=I', xid)[0] + 1) & 0xFFFFFFFF)


def answer_discover(xid):
    send(reply(OFFER, xid, chaddr=FOREIGN, server='10.77.1.1'), iface='srv1', source='10.77.1.1')  # another interface
    send(reply(OFFER, xid, chaddr=FOREIGN, server='10.77.0.254'))  # another client, through a relay
    send(reply(ACK, xid))                                           # not an offer
    send(reply(OFFER, other(xid), server=None), source='10.77.0.3')  # another transaction, no server id
    send(reply(OFFER, xid, cookie=False))                           # no magic cookie
    send(reply(OFFER, xid))                                         # the one to take
    time.sleep(0.3)
    send(reply(OFFER, xid, yiaddr='10.77.0.61', server='10.77.0.2'), source='10.77.0.2')  # a slower server


def answer_first_request(xid):
    send(reply(NAK, xid, yiaddr='0.0.0.0'))
    send(reply(ACK, xid))


def answer_second_request(xid):
    send(reply(NAK, xid, yiaddr='0.0.0.0'))                         # and nothing more


# The client's messages expected in turn (message type, answer).
script = [(1, answer_discover), (3, answer_first_request), (3, answer_second_request)]


def handle(p):
    data = bytes(p[UDP].payload)
    if not (len(data) > 242 and data[28:34] == CLIENT and data[236:240] == bytes([99, 130, 83, 99])):
        return
    kind, answer = script[0]
    if data[240:243] != bytes([53, 1, kind]):
        return
    script.pop(0)
    answer(data[4:8])


sniff(iface='srv0', filter='udp dst port 67', prn=handle, stop_filter=lambda p: not script,
      started_callback=lambda: open(READY, 'w').close(), timeout=60)
if script:
    sys.exit('the client sent no message of type %d' % script[0][0])
