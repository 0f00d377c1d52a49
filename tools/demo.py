#!/usr/bin/env python3
"""Shows the plug-in doing its job in the real mpv.

Makes two short clips, one with a plain cue list and one with a Reaper marker
list, plays both as a playlist in headless mpv with the plug-in, and prints
every OSC message that reaches a monitor on 127.0.0.1: when it arrived, which
cue it is, and how late it came against the cue time. Half-way through the
first clip it pauses and resumes playback over OSC, as a show controller would.
Everything runs on loopback and ends by itself.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PLAIN_CUES = [
    (0.80, "/light/preset/1"),
    (1.50, "/light/go"),
    (1.50, "/light/fade"),
    (2.25, "/sound/play"),
    (3.60, "/video/overlay"),
    (4.40, "/light/blackout"),
]
# Reaper markers: id, name, SMPTE start at 24 frames per second.
REAPER_MARKERS = [
    ("M1", "Intro", "00:00:00:18"),
    ("M2", "Verse", "00:00:01:12"),
    ("", "Break", "00:00:02:06"),
    ("Chorus", "Chorus", "00:00:03:00"),
]


def smpte_seconds(text, fps=24):
    h, m, s, f = (int(x) for x in text.split(":"))
    return h * 3600 + m * 60 + s + f * (1.0 / fps)


def osc_address(datagram):
    end = datagram.find(b"\0")
    return datagram[: end if end >= 0 else len(datagram)].decode("utf-8", "replace")


def osc_message(address):
    raw = address.encode()
    raw += b"\0" * (4 - len(raw) % 4)
    return raw + b",\0\0\0"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_clip(path, seconds):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=320x240:rate=30",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", path],
        check=True)


class Ipc:
    """mpv's JSON IPC: one request at a time, events skipped."""

    def __init__(self, path, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(5)
        self.buf = b""
        self.next_id = 1
        self.lock = threading.Lock()

    def command(self, *args):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            self.sock.sendall(json.dumps({"command": list(args), "request_id": rid}).encode() + b"\n")
            while True:
                while b"\n" in self.buf:
                    line, self.buf = self.buf.split(b"\n", 1)
                    reply = json.loads(line)
                    if reply.get("request_id") == rid:
                        return reply
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("mpv closed the IPC socket")
                self.buf += chunk


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    plugin = os.path.abspath(args.plugin)

    work = tempfile.mkdtemp(prefix="vantrel-demo-")
    mpv = None
    try:
        clip1 = os.path.join(work, "act1.mkv")
        clip2 = os.path.join(work, "act2.mkv")
        print("Making two 5 s clips with ffmpeg ...", flush=True)
        make_clip(clip1, 5)
        make_clip(clip2, 4)

        with open(clip1 + ".csv", "w") as f:
            for t, addr in PLAIN_CUES:
                f.write(f"00:00:{t:05.2f},{addr}\n")
        with open(clip2 + ".csv", "w") as f:
            f.write("#,Name,Start,End,Length\n")
            for mid, name, start in REAPER_MARKERS:
                f.write(f"{mid},{name},{start},,\n")

        cue_times = {}  # (file, address) -> [times]
        for t, addr in PLAIN_CUES:
            cue_times.setdefault(("act1.mkv", addr), []).append(t)
        for i, (mid, _name, start) in enumerate(REAPER_MARKERS, 1):
            ident = (mid or f"M{i}")[:7]
            cue_times.setdefault(("act2.mkv", "/mpv/" + ident), []).append(smpte_seconds(start))

        out_port, in_port = free_port(), free_port()
        config = os.path.join(work, "mpv-vantrel-plugin.toml")
        with open(config, "w") as f:
            f.write(f'[osc_out]\nhost = "127.0.0.1"\nport = {out_port}\n\n[osc_in]\nport = {in_port}\n')

        monitor = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        monitor.bind(("127.0.0.1", out_port))
        monitor.settimeout(0.2)

        print(f"\nCue list of act1.mkv (plain):\n" + open(clip1 + ".csv").read())
        print(f"Cue list of act2.mkv (Reaper markers):\n" + open(clip2 + ".csv").read())
        print(f"OSC monitor on 127.0.0.1:{out_port}; the plug-in listens on {in_port}.\n")

        sock_path = os.path.join(work, "mpv.sock")
        env = dict(os.environ, HOME=work)
        mpv = subprocess.Popen(
            ["mpv", "--no-config", "--vo=null", "--ao=null", "--really-quiet",
             f"--script={plugin}", f"--input-ipc-server={sock_path}",
             f"--script-opts=vantrel_config_file={config}", clip1, clip2],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        plugin_log = []
        threading.Thread(target=lambda: plugin_log.extend(mpv.stdout), daemon=True).start()

        ipc = Ipc(sock_path)

        def playback_position():
            # Where playback stands as the message arrives: the lateness a
            # show crew sees, one frame step of mpv's position at most.
            try:
                pos = ipc.command("get_property", "time-pos").get("data")
                name = ipc.command("get_property", "filename").get("data")
            except (OSError, ValueError):
                return None, None
            return (pos if isinstance(pos, (int, float)) else None), name

        def remote_pause():
            # A show controller holds playback for a second, over OSC.
            time.sleep(2.8)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                print("  (controller sends /pause to the plug-in)", flush=True)
                s.sendto(osc_message("/pause"), ("127.0.0.1", in_port))
                time.sleep(1.0)
                print("  (controller sends /pause again)", flush=True)
                s.sendto(osc_message("/pause"), ("127.0.0.1", in_port))

        threading.Thread(target=remote_pause, daemon=True).start()

        print(f"{'arrival':>8}  {'file':<9} {'OSC address':<18} {'cue time':>8}  {'late':>7}")
        started = time.monotonic()
        deadline = started + args.timeout
        fired = {}
        lateness = []
        while time.monotonic() < deadline:
            try:
                data, _ = monitor.recvfrom(65536)
            except socket.timeout:
                if mpv.poll() is not None:
                    break
                continue
            at = time.monotonic()
            addr = osc_address(data)
            pos, name = playback_position()
            cue = ""
            late = ""
            times = cue_times.get((name, addr))
            if times and pos is not None:
                n = fired.get((name, addr), 0)
                if n < len(times):
                    fired[(name, addr)] = n + 1
                    cue = f"{times[n]:8.3f}"
                    ms = (pos - times[n]) * 1000
                    lateness.append(ms)
                    late = f"{ms:+5.0f} ms"
            print(f"{at - started:7.3f}s  {(name or ''):<9} {addr:<18} {cue:>8}  {late:>7}", flush=True)
        code = mpv.wait(timeout=20)

        expected = sum(len(v) for v in cue_times.values())
        got = sum(fired.values())
        print(f"\n{got} of {expected} cues arrived; mpv exited with {code}.")
        if lateness:
            print(f"Lateness (playback position at arrival minus cue time): "
                  f"min {min(lateness):+.0f} ms, max {max(lateness):+.0f} ms; mpv's position "
                  f"moves one video frame (33 ms) at a time.")
        print("\nThe plug-in's own log:")
        for line in plugin_log:
            if line.startswith("[mpv-vantrel]"):
                print("  " + line.rstrip())
        return 0 if code == 0 and got == expected else 1
    finally:
        if mpv is not None and mpv.poll() is None:
            mpv.kill()
            mpv.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
