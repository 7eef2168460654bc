#!/usr/bin/env python3
"""Waits until 127.0.0.1:49732 can be bound the way the program binds it.

The port lies inside the kernel's range for outgoing connections. An outgoing connection of
another test that the kernel happened to give that local port blocks the program's bind for as
long as it lives and for its TIME-WAIT after, and a start then ends in the port message. A
connect() probe does not see such a socket (nothing listens there); a trial bind with the
program's own options does. The program's own earlier connections do not block it (their
sockets share its address reuse), so a test run after another is not held up.

Usage: port_free.py   status 0 when the port is free, 1 (naming its holders) after 150 s when not.
"""
import socket
import subprocess
import sys
import time

PORT = 49732
LIMIT = 150  # seconds


def bindable() -> bool:
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def holders() -> str:
    try:
        lines = subprocess.run(["ss", "-tanH"], capture_output=True, text=True).stdout.splitlines()
    except OSError:
        return "(ss is missing)"
    held = [line.split() for line in lines]
    return "; ".join(f"{f[0]} {f[3]} -> {f[4]}" for f in held
                     if len(f) >= 5 and f[3].endswith(f":{PORT}")) or "(none seen)"


def main() -> int:
    deadline = time.monotonic() + LIMIT
    while not bindable():
        if time.monotonic() >= deadline:
            print(f"port {PORT} stayed taken for {LIMIT} s: {holders()}", file=sys.stderr)
            return 1
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
