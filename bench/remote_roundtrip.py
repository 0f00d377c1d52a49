#!/usr/bin/env python3
"""Round trip of the remote pause toggle in the real player.

Sends "/pause" (12 bytes, hand-encoded) to the plug-in's input port and times
until "/mpv/pause" or "/mpv/unpause" comes back on the output port: liblo's
server thread, the queued mpv command, the pause property change and the
transport message, end to end. The clip loops, so playback never ends.

Prints a Markdown table and PASS/FAIL for the goal (informational: the exit
code is 0 unless the measurement itself failed).
"""

import argparse
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

MEDIAN_GOAL_MS = 5.0
REPLY_TIMEOUT_S = 1.0
PAUSE = bl.osc_message("/pause")
TRANSPORT = ("/mpv/pause", "/mpv/unpause")


def drain(sock):
    sock.setblocking(False)
    try:
        while True:
            sock.recv(65536)
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)


def wait_transport(sock, deadline):
    """(monotonic time, address) of the next transport message, or None."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        stamp = time.monotonic()
        address = bl.osc_address(data)
        if address in TRANSPORT:
            return stamp, address


def measure(plugin, workdir, count, spacing):
    assert len(PAUSE) == 12
    media = bl.make_clip(workdir, "loop.mkv", 4, fps=30, audio=True)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        receiver.bind((bl.LOCALHOST, 0))
        in_port = bl.free_udp_port()
        config = bl.write_config(workdir, receiver.getsockname()[1], in_port)
        ipc = os.path.join(workdir, "mpv.sock")
        cmd = bl.mpv_command(plugin=plugin, config=config, ipc=ipc,
                             extra=["--loop-file=inf"], media=[media])
        with bl.Mpv(cmd, workdir) as mpv:
            # The input server is up before the event loop, which sends /mpv/start.
            deadline = time.monotonic() + 15
            started = False
            while not started and time.monotonic() < deadline and mpv.running():
                receiver.settimeout(0.2)
                try:
                    started = bl.osc_address(receiver.recv(65536)) == "/mpv/start"
                except socket.timeout:
                    pass
            if not started:
                raise bl.BenchError("no /mpv/start from the plug-in:\n%s" % mpv.log_tail())
            time.sleep(1.0)  # let playback settle
            drain(receiver)

            rtts, replies, lost = [], [], 0
            for _ in range(count):
                drain(receiver)
                sent = time.monotonic()
                sender.sendto(PAUSE, (bl.LOCALHOST, in_port))
                reply = wait_transport(receiver, sent + REPLY_TIMEOUT_S)
                if reply is None:
                    lost += 1
                else:
                    rtts.append((reply[0] - sent) * 1000.0)
                    replies.append(reply[1])
                rest = sent + spacing - time.monotonic()
                if rest > 0:
                    time.sleep(rest)
            try:
                bl.ipc_command(ipc, ["quit"])
            except bl.BenchError:
                pass  # killed on the way out of `with` instead
            try:
                mpv.wait(timeout=10)
            except bl.BenchError:
                pass
    finally:
        receiver.close()
        sender.close()
    alternating = all(a != b for a, b in zip(replies, replies[1:]))
    return rtts, lost, alternating


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", default=bl.default_plugin())
    parser.add_argument("--count", type=int, default=120, help="toggles sent (>= 100)")
    parser.add_argument("--spacing", type=float, default=0.05, help="seconds between sends")
    args = parser.parse_args()
    try:
        bl.require_tools(args.plugin)
        with bl.temp_dir("vantrel-roundtrip-") as workdir:
            rtts, lost, alternating = measure(args.plugin, workdir, args.count, args.spacing)
    except bl.BenchError as err:
        print("remote_roundtrip: measurement failed: %s" % err, file=sys.stderr)
        return 1
    if not rtts:
        print("remote_roundtrip: measurement failed: no reply to any /pause", file=sys.stderr)
        return 1

    print("Remote pause round trip (/pause in -> /mpv/pause or /mpv/unpause out), "
          "%d sends %.0f ms apart\n" % (args.count, args.spacing * 1000))
    print("| replies | median (ms) | p99 (ms) | min (ms) | max (ms) |")
    print("|---|---|---|---|---|")
    print("| %d/%d | %.2f | %.2f | %.2f | %.2f |"
          % (len(rtts), args.count, bl.median(rtts), bl.percentile(rtts, 0.99),
             min(rtts), max(rtts)))
    print()
    med = bl.median(rtts)
    print("%s median under %.0f ms (%.2f ms)"
          % ("PASS" if med < MEDIAN_GOAL_MS else "FAIL", MEDIAN_GOAL_MS, med))
    print("%s every toggle answered once, alternating pause/unpause"
          % ("PASS" if lost == 0 and alternating else "FAIL"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
