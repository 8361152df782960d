#!/usr/bin/python3
"""Runs a program on a terminal whose output is held, as Ctrl-S holds it.

  held_terminal.py PROGRAM ARGS...

Prints the program's pid, lets the output go on (Ctrl-Q) when a line comes
on standard input, then prints what the program wrote and "exit CODE".
"""
import os, pty, sys, termios, subprocess, time
master, slave = pty.openpty()
attrs = termios.tcgetattr(slave)
attrs[0] |= termios.IXON
termios.tcsetattr(slave, termios.TCSANOW, attrs)
os.write(master, b"\x13")  # Ctrl-S: the terminal holds the output
p = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave)
os.close(slave)
print(p.pid, flush=True)
sys.stdin.readline()
os.write(master, b"\x11")  # Ctrl-Q: the output goes on
out = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # EIO: the program has ended and closed the terminal
        break
    if not chunk:
        break
    out += chunk
p.wait()
sys.stdout.write(out.decode(errors="replace").replace("\r", ""))
print("exit", p.returncode, flush=True)
