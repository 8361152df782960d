#!/usr/bin/python3
"""A misbehaving peer on dorvan's control pipe, for the process tests.

  pipe_peer.py stall SECONDS     connects, takes its turn, sends nothing
  pipe_peer.py queue N          queues N connections at once, prints
                                 "queued", and holds each in its turn
                                 without sending anything
  pipe_peer.py flood SECONDS     connects again and again for that long,
                                 without waiting for any verdict; prints
                                 how many connections it made
  pipe_peer.py send HEX...       for each HEX: connects, sends these bytes as one message,
                                 prints the reply (hex) or "closed"
  pipe_peer.py daemon            a stand-in daemon: answers every request
                                 ST_OK and never posts anything
  pipe_peer.py squat SECONDS     tries to bind the pipe's name every 10 ms
                                 for that long; prints "took it" (and
                                 serves nothing) or "denied N times"
  pipe_peer.py msg C V I W ...   one whole transaction per four numbers
                                 (code, value, ipOnly, waitSeconds; any
                                 32-bit pattern), prints each reply's four
                                 fields or "closed"
  pipe_peer.py slow SECONDS C V I W
                                 as msg, but waits SECONDS between its turn
                                 and its request
  pipe_peer.py hold HEX noread|noack
                                 sends HEX, then never reads (noread) or
                                 reads the reply and never acknowledges it
                                 (noack); prints the reply (hex, or
                                 "none") once the daemon hangs up, and
                                 "held" if it has not after 30 s
                                 ("connected" on standard error first)

The pipe is root's socket file of the network namespace in /run/dorvan;
the server grants a client its turn with one byte "Y". Another user can
neither bind nor connect to it: those attempts print "denied".
A request that fails with a
broken pipe was never read (the turn ran out while others waited): like a
front end, msg and slow then take a new turn.
"""
import os
import select
import socket
import struct
import sys
import time

ADDRESS = "/run/dorvan/%d-%%5CPIPE%%5CDORVAN" % os.stat("/proc/self/ns/net").st_ino


def denied(error):
    print("denied", error.strerror, flush=True)
    sys.exit(1)


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.connect(ADDRESS)
    except PermissionError as error:
        denied(error)
    verdict = s.recv(1)
    if verdict != b"Y":
        print("refused" if verdict else "closed", flush=True)
        sys.exit(1)
    return s


def main():
    mode = sys.argv[1]
    if mode == "stall":
        s = connect()
        print("connected", flush=True)
        s.settimeout(float(sys.argv[2]))
        try:
            print("closed" if s.recv(64) == b"" else "data", flush=True)
        except socket.timeout:
            print("still connected", flush=True)
    elif mode == "queue":
        queued = []
        for _ in range(int(sys.argv[2])):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.connect(ADDRESS)
            queued.append(s)
        print("queued", flush=True)
        for s in queued:
            try:
                while s.recv(64):
                    pass
            except OSError:
                pass
    elif mode == "flood":
        end = time.monotonic() + float(sys.argv[2])
        made, held = 0, []
        while time.monotonic() < end:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_NONBLOCK)
            try:
                s.connect(ADDRESS)
                made += 1
                held.append(s)
            except PermissionError as error:
                denied(error)
            except OSError:  # the listen queue is full
                s.close()
            if len(held) > 500:
                for s in held:
                    s.close()
                held = []
        print("flooded", made, flush=True)
    elif mode == "send":
        for message in sys.argv[2:]:
            s = connect()
            s.send(bytes.fromhex(message))
            s.settimeout(10)
            reply = s.recv(64)
            print(reply.hex() if reply else "closed", flush=True)
            if reply:
                s.send(reply)
            s.close()
    elif mode in ("msg", "slow"):
        pause = float(sys.argv[2]) if mode == "slow" else 0
        numbers = [int(n, 0) & 0xFFFFFFFF for n in sys.argv[(3 if mode == "slow" else 2):]]
        for i in range(0, len(numbers), 4):
            while True:
                s = connect()
                time.sleep(pause)
                try:
                    s.send(struct.pack("<4I", *numbers[i:i + 4]))
                    break
                except BrokenPipeError:
                    s.close()
            s.settimeout(10)
            reply = s.recv(64)
            if len(reply) == 16:
                s.send(reply)
                print(*struct.unpack("<IiIi", reply), flush=True)
            else:
                print("closed", flush=True)
            s.close()
    elif mode == "hold":
        s = connect()
        print("connected", file=sys.stderr, flush=True)
        s.send(bytes.fromhex(sys.argv[2]))
        reply = b""
        if sys.argv[3] == "noack":
            s.settimeout(10)
            reply = s.recv(64)
        # Poll with no events: only the hang-up wakes it.
        poller = select.poll()
        poller.register(s, 0)
        if not poller.poll(30000):
            print("held", flush=True)
            return
        if not reply:
            try:
                reply = s.recv(64, socket.MSG_DONTWAIT)
            except OSError:
                pass
        print(reply.hex() if reply else "none", flush=True)
    elif mode == "squat":
        end = time.monotonic() + float(sys.argv[2])
        tries = 0
        while time.monotonic() < end:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                s.bind(ADDRESS)
                s.listen(1)
                print("took it", flush=True)
                time.sleep(float(sys.argv[2]))
                sys.exit(2)
            except OSError:  # no right to, or the server's file is there
                tries += 1
            s.close()
            time.sleep(0.01)
        print("denied", tries, "times", flush=True)
    elif mode == "daemon":
        server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            server.bind(ADDRESS)
        except PermissionError as error:
            denied(error)
        server.listen(64)
        print("listening", flush=True)
        while True:
            c, _ = server.accept()
            c.settimeout(5)
            try:
                c.send(b"Y")  # a client may have gone already
                request = c.recv(64)
                if len(request) == 16:
                    code, value, ip_only, wait = struct.unpack("<IiIi", request)
                    print("request", code, value, ip_only, wait, flush=True)
                    c.send(struct.pack("<IiIi", 0, value, ip_only, wait))
                    c.recv(64)
            except OSError:
                pass
            c.close()


main()
