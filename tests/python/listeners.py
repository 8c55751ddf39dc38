# SPDX-License-Identifier: MIT
"""The TCP sockets a set of processes listens on, from /proc: so that the
cluster tests can check that every server they start listens on the
loopback address only.

    python3 listeners.py PID...    prints each listening address of the
                                   processes and their descendants that is
                                   not 127.0.0.1, one a line
"""

import os
import sys


def descendants(pids):
    """`pids` and every process below them."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found = set(pids)
    grew = True
    while grew:
        below = {pid for pid, parent in parents.items() if parent in found} - found
        found |= below
        grew = bool(below)
    return found


def _address(hex_address):
    host, port = hex_address.split(":")
    raw = bytes.fromhex(host)
    if len(raw) == 4:
        ip = ".".join(str(b) for b in raw[::-1])
    else:  # four little-endian 32-bit words
        words = [raw[i : i + 4][::-1] for i in range(0, 16, 4)]
        ip = ":".join(b"".join(words)[i : i + 2].hex() for i in range(0, 16, 2))
    return ip, int(port, 16)


def listening(pids):
    """The (ip, port) pairs the processes `pids` and their descendants
    listen on."""
    inodes = set()
    for pid in descendants(pids):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    addresses = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                        addresses.add(_address(fields[1]))
        except OSError:
            pass
    return addresses


def not_loopback(pids):
    return sorted(a for a in listening(pids) if a[0] != "127.0.0.1")


if __name__ == "__main__":
    for ip, port in not_loopback(int(p) for p in sys.argv[1:]):
        print(f"{ip}:{port}")
