# Writes the named seeds of the reply exchange's fuzz target into
# corpus/ReplyExchange/ (input layout: ReplyExchangeFuzz.cpp). Run again
# after changing a seed here; crashes found by fuzzing are added by hand.
import os
import struct

DISCOVER, INIT, RENEWING, REBINDING = 0, 1, 2, 3
ADDRESSED, ELSEWHERE, ECHO, STALE = 4, 8, 16, 32
OFFER, ACK, NAK = 2, 5, 6
MAC = bytes([2, 0, 0x5e, 0, 0, 0])
FOREIGN = bytes([2, 0, 0x5e, 0x10, 0x0a, 0x0b])
COOKIE = bytes([99, 130, 83, 99])


def ip(text):
    return bytes(int(x) for x in text.split('.'))


def opt(code, data):
    return bytes([code, len(data)]) + data


def reply(kind, chaddr=MAC, yiaddr='10.0.0.5', mask='255.255.255.0', cookie=True, lead=b'', extra=(), end=True,
          xid=b'\0\0\0\0'):
    b = bytearray(240)
    b[0:4] = bytes([2, 1, 6, 0])
    b[4:8] = xid
    b[16:20] = ip(yiaddr)
    b[28:34] = chaddr
    if cookie:
        b[236:240] = COOKIE
    options = [opt(53, bytes([kind])), opt(54, ip('10.0.0.1')), opt(51, struct.pack('>I', 3600))]
    if mask:
        options.append(opt(1, ip(mask)))
    return bytes(b + lead + b''.join(options) + b''.join(extra) + (b'\xff' if end else b''))


def seed(name, flags, *datagrams):
    data = bytes([flags]) + b''.join(struct.pack('<H', len(d)) + d for d in datagrams)
    with open(os.path.join(os.path.dirname(__file__), 'corpus', 'ReplyExchange', name), 'wb') as f:
        f.write(data)


def prefixes(kind):
    whole = reply(kind, lead=bytes(1000))
    return [whole[:n] for n in (1, 10, 239, 240, 300)]


seed('offer', DISCOVER | ECHO, reply(OFFER))
seed('ack-renewing', RENEWING | ADDRESSED | ECHO, reply(ACK))
seed('ack-rebinding', REBINDING | ADDRESSED | ECHO, reply(ACK))
seed('nak-then-ack', INIT | ECHO, reply(NAK, yiaddr='0.0.0.0', mask=None), reply(ACK))
# Only the id of the offer is known ahead (0x2a): no echo needed.
seed('ack-init-known-id', INIT, reply(ACK, xid=struct.pack('=I', 0x2a)))
seed('short-datagrams-init', DISCOVER | ECHO, *prefixes(OFFER))
seed('short-datagrams-renewing', RENEWING | ADDRESSED | ECHO, *prefixes(ACK))
seed('short-then-ack-renewing', RENEWING | ADDRESSED | ECHO, *(prefixes(ACK) + [reply(ACK, lead=bytes(1000))]))
seed('oversized-type-beyond', DISCOVER | ECHO, reply(OFFER, lead=bytes(1730)))
seed('oversized-taken', RENEWING | ADDRESSED | ECHO, reply(ACK, lead=bytes(10), extra=[opt(12, bytes(255))] * 6))
seed('option-past-end', DISCOVER | ECHO, reply(OFFER, end=False)[:240] + bytes(1229) + bytes([53, 4, OFFER]))
seed('thousand-pads', DISCOVER | ECHO, reply(OFFER, lead=bytes(1000)))
seed('pads-only', DISCOVER | ECHO, bytes(reply(OFFER)[:240]) + bytes(1000))
seed('foreign-chaddr', DISCOVER | ECHO, reply(OFFER, chaddr=FOREIGN))
seed('wrong-xid', DISCOVER, reply(OFFER, xid=b'\1\2\3\4'))
seed('no-cookie', DISCOVER | ECHO, reply(OFFER, cookie=False))
seed('another-interface', RENEWING | ADDRESSED | ELSEWHERE | ECHO, reply(ACK))
seed('stale-then-offer', DISCOVER | ECHO | STALE, reply(OFFER), reply(OFFER))
seed('zero-address', INIT | ECHO, reply(ACK, yiaddr='0.0.0.0'))
seed('broadcast-address', DISCOVER | ECHO, reply(OFFER, yiaddr='255.255.255.255'))
seed('holey-mask', RENEWING | ADDRESSED | ECHO, reply(ACK, mask='255.0.255.0'))
seed('long-lists-and-domain', RENEWING | ADDRESSED | ECHO,
     reply(ACK, extra=[opt(3, bytes(255)), opt(6, bytes(range(255))), opt(15, b'corp\r\nx\0evil\x01')]))
seed('empty-datagram', RENEWING | ADDRESSED | ECHO, b'', reply(ACK))
# A flood of junk: past the logged rejections the rest are counted on one
# line, and the good reply behind them is still taken.
seed('flood-then-offer', DISCOVER | ECHO, *([reply(OFFER, chaddr=FOREIGN)] * 30 + [reply(OFFER)]))
seed('flood-no-offer', RENEWING | ADDRESSED | ECHO, *([reply(ACK, chaddr=FOREIGN)] * 39))
