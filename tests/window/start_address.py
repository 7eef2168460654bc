#!/usr/bin/env python3
"""Prints the start address that a running LanJian.exe drew, read from its memory: the program
shows it to no one but its engine, and under wine there is no engine. Usage: start_address.py PID
(the process or one it started; the first one holding the address wins). Exit status 1 when none
holds it. Reading another process's memory needs the right to trace it (root, or the same user
where the kernel does not restrict tracing to a process's ancestors)."""
import os
import re
import sys

ADDRESS = re.compile(rb"http://127\.0\.0\.1:49732/[0-9a-f]{40}/")


def family(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def scan(pid: int) -> bytes | None:
    try:
        maps = open(f"/proc/{pid}/maps").read().splitlines()
        memory = open(f"/proc/{pid}/mem", "rb", buffering=0)
    except OSError:
        return None
    with memory:
        for line in maps:
            fields = line.split()
            if len(fields) < 2 or not fields[1].startswith("rw"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > 1 << 30:
                continue
            try:
                memory.seek(start)
                data = memory.read(end - start)
            except (OSError, OverflowError, ValueError):
                continue
            found = ADDRESS.search(data)
            if found:
                return found.group(0)
    return None


for pid in family(int(sys.argv[1])):
    address = scan(pid)
    if address:
        print(address.decode())
        sys.exit(0)
sys.exit(1)
