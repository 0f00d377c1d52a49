#!/usr/bin/env python3
"""The do-it-yourself peer: a separate process that polls mpv's "time-pos"
over JSON IPC every 10 ms and sends each cue it has reached as an OSC
message over UDP (a cue more than 1 s late is skipped), as a show
technician might script it. The benchmarks measure the plug-in against it.

    ipc_poller.py --ipc SOCKET --cues LIST.csv --port PORT [--interval 0.01]

The cue list is the plain format with hh:mm:ss.sss times. Ends when mpv
closes the socket. Standard library only.
"""

import argparse
import json
import os
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402


def read_cues(path):
    cues = []
    with open(path, encoding="ascii") as fp:
        for line in fp:
            stamp, _, address = line.strip().partition(",")
            h, m, s = stamp.split(":")
            cues.append((int(h) * 3600 + int(m) * 60 + float(s), address))
    cues.sort()
    return cues


def connect(path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(path)
            return conn
        except OSError:
            conn.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ipc", required=True)
    parser.add_argument("--cues", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--interval", type=float, default=0.01)
    args = parser.parse_args()

    cues = read_cues(args.cues)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = (bl.LOCALHOST, args.port)
    conn = connect(args.ipc)
    buf = b""
    request = 0
    next_cue = 0
    while True:
        request += 1
        try:
            conn.sendall(json.dumps({"command": ["get_property", "time-pos"],
                                     "request_id": request}).encode() + b"\n")
        except OSError:
            return 0
        position = None
        while position is None:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return 0
            if not chunk:
                return 0
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    reply = json.loads(line)
                except ValueError:
                    continue
                if reply.get("request_id") == request:
                    data = reply.get("data")
                    position = data if isinstance(data, (int, float)) else -1.0
        while next_cue < len(cues) and cues[next_cue][0] <= position:
            when, address = cues[next_cue]
            if position - when <= 1.0:
                out.sendto(bl.osc_message(address), target)
            next_cue += 1
        time.sleep(args.interval)


if __name__ == "__main__":
    sys.exit(main())
