#!/usr/bin/env python3
"""How closely cues follow the clock the audience hears, plug-in against a
JSON-IPC polling script, side by side in one run.

For 25, 60 and 120 fps clips with audio and an audio-only clip, a sampler
records ("audio-pts", wall clock) pairs over JSON IPC through the play (the
wall time of each pair is the middle of its round trip) and fits the clock
line; each cue's lateness is its arrival at a UDP receiver (kernel time
stamps, SO_TIMESTAMPNS) minus the moment the line reaches the cue's time.
For a video-only clip, which has no audio clock, the reference is the moment
"time-pos" reaches the cue, taken from samples 2 ms apart.

The peer is bench/ipc_poller.py, polling "time-pos" every 10 ms. Pass
--baseline PLUGIN to measure another build of the plug-in (an older one,
say) in the same run; VANTREL_CLIPS=TEXT measures only the clips whose name
holds TEXT. Prints a Markdown table and PASS/FAIL per goal (the
exit code is 0 unless the measurement itself failed).
"""

import argparse
import json
import os
import random
import socket
import struct
import shutil
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

SO_TIMESTAMPNS = 35  # Linux; Python's socket module does not name it
FIRST_CUE_S = 0.8
TAIL_S = 0.6

# name, fps (None: no video), audio
CLIPS_ALL = [
    ("25 fps + audio", 25, True),
    ("60 fps + audio", 60, True),
    ("120 fps + audio", 120, True),
    ("audio only", None, True),
    ("video only, 25 fps", 25, False),
]
CLIPS = [c for c in CLIPS_ALL if os.environ.get("VANTREL_CLIPS", c[0]) in c[0]]


class StampedReceiver:
    """Cue datagrams on a free local port, stamped by the kernel on arrival
    (converted to time.monotonic()), or by us when no stamp comes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((bl.LOCALHOST, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.events = []
        self.kernel_stamps = 0
        self.offset = realtime_offset()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, anc, _, _ = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                break
            stamp = time.monotonic()
            for level, kind, raw in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
                    sec, nsec = struct.unpack("qq", raw[:16])
                    stamp = sec + nsec * 1e-9 - self.offset
                    self.kernel_stamps += 1
            address = bl.osc_address(data)
            if address is not None:
                self.events.append((stamp, address))

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()


def realtime_offset():
    """CLOCK_REALTIME minus CLOCK_MONOTONIC, from the tightest of a few reads."""
    best = None
    for _ in range(20):
        a = time.monotonic()
        r = time.clock_gettime(time.CLOCK_REALTIME)
        b = time.monotonic()
        if best is None or b - a < best[0]:
            best = (b - a, r - (a + b) / 2)
    return best[1]


class Sampler:
    """(wall, value) pairs of one property over its own IPC connection."""

    def __init__(self, ipc, prop, interval):
        self.ipc, self.prop, self.interval = ipc, prop, interval
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        deadline = time.monotonic() + 20
        conn = None
        while conn is None and time.monotonic() < deadline and not self._stop.is_set():
            try:
                conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                conn.connect(self.ipc)
            except OSError:
                conn.close()
                conn = None
                time.sleep(0.01)
        if conn is None:
            return
        buf, request = b"", 0
        with conn:
            while not self._stop.is_set():
                request += 1
                sent = time.monotonic()
                try:
                    conn.sendall(json.dumps({"command": ["get_property", self.prop],
                                             "request_id": request}).encode() + b"\n")
                except OSError:
                    return
                value = None
                while value is None:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    buf += chunk
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        try:
                            reply = json.loads(line)
                        except ValueError:
                            continue
                        if reply.get("request_id") == request:
                            data = reply.get("data")
                            value = data if isinstance(data, (int, float)) else False
                got = time.monotonic()
                if value is not False:
                    self.samples.append(((sent + got) / 2, float(value), got - sent))
                time.sleep(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=3)


def fit_line(samples):
    """clock = a * wall + b over the samples with the quicker round trips."""
    trips = sorted(s[2] for s in samples)
    limit = trips[len(trips) // 2] * 2 + 0.0002
    pts = [(w, v) for w, v, trip in samples if trip <= limit]
    n = len(pts)
    mw = sum(w for w, _ in pts) / n
    mv = sum(v for _, v in pts) / n
    a = sum((w - mw) * (v - mv) for w, v in pts) / sum((w - mw) ** 2 for w, _ in pts)
    b = mv - a * mw
    resid = [v - (a * w + b) for w, v in pts]
    return a, b, (sum(r * r for r in resid) / n) ** 0.5


def reach_moment(samples, t):
    """Between the last sample below t and the first at or past it."""
    prev = None
    for w, v, _ in samples:
        if v >= t:
            return w if prev is None else (prev + w) / 2
        prev = w
    return None


def cue_list(rng, count, seconds):
    times = set()
    while len(times) < count:
        times.add(round(rng.uniform(FIRST_CUE_S, seconds - TAIL_S), 3))
    times = sorted(times)
    return [(t, "/cue/%03d" % i) for i, t in enumerate(times, 1)]


def play(kind, plugin, workdir, media, cues, seconds, audio):
    receiver = StampedReceiver()
    ipc = os.path.join(workdir, "mpv.sock")
    poller = None
    try:
        if kind == "poller":
            cmd = bl.mpv_command(ipc=ipc, media=[media])
        else:
            config = bl.write_config(workdir, receiver.port, bl.free_udp_port())
            cmd = bl.mpv_command(plugin=plugin, config=config, ipc=ipc, media=[media])
        with bl.Mpv(cmd, workdir) as mpv:
            if kind == "poller":
                poller = subprocess.Popen(
                    [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "ipc_poller.py"),
                     "--ipc", ipc, "--cues", media + ".csv", "--port", str(receiver.port)])
            sampler = Sampler(ipc, "audio-pts" if audio else "time-pos",
                              0.02 if audio else 0.002)
            code = mpv.wait(timeout=seconds + 30)
            sampler.stop()
            if code != 0:
                raise bl.BenchError("mpv exited with %d:\n%s" % (code, mpv.log_tail()))
        time.sleep(0.2)
    finally:
        receiver.stop()
        if poller is not None:
            try:
                poller.wait(timeout=5)
            except subprocess.TimeoutExpired:
                poller.kill()
    when = dict((a, t) for t, a in cues)
    first, dups = {}, 0
    for stamp, address in receiver.events:
        if address in when:
            if address in first:
                dups += 1
            else:
                first[address] = stamp
    samples = sampler.samples
    if len(samples) < 20:
        raise bl.BenchError("too few clock samples (%d)" % len(samples))
    late = []
    if audio:
        a, b, rms = fit_line(samples)
        for address, stamp in first.items():
            late.append((stamp - (when[address] - b) / a) * 1000)
        worst = sorted(((stamp - (when[ad] - b) / a) * 1000, when[ad]) for ad, stamp in first.items())
        note = "slope %.5f, residual %.2f ms rms; latest %s" % (
            a, rms * 1000, ", ".join("%.2f ms at %.3f s" % w for w in worst[-3:]))
    else:
        for address, stamp in first.items():
            moment = reach_moment(samples, when[address])
            if moment is not None:
                late.append((stamp - moment) * 1000)
        note = "%d time-pos samples" % len(samples)
    return late, dups, receiver.kernel_stamps, note


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", default=bl.default_plugin())
    parser.add_argument("--baseline", help="another plug-in build to measure beside it")
    parser.add_argument("--cues", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1222)
    args = parser.parse_args()

    kinds = [("plug-in", args.plugin), ("JSON-IPC poller", None)]
    if args.baseline:
        kinds.insert(1, ("baseline plug-in", args.baseline))
    rows = []
    try:
        bl.require_tools(args.plugin)
        with bl.temp_dir("vantrel-clock-") as top:
            # A private copy: a rebuild during the run must not change what is measured.
            args.plugin = shutil.copy(args.plugin, os.path.join(top, "plugin.so"))
            for index, (name, fps, audio) in enumerate(CLIPS):
                workdir = os.path.join(top, "clip%d" % index)
                os.mkdir(workdir)
                media = bl.make_clip(workdir, "clip.mka" if fps is None else "clip.mkv",
                                     args.seconds, fps=fps, audio=audio)
                cues = cue_list(random.Random(args.seed + index), args.cues, args.seconds)
                bl.write_cue_list(media, cues)
                for label, plugin in [(k, args.plugin if k == "plug-in" else p)
                                      for k, p in kinds]:
                    late, dups, stamped, note = play("poller" if plugin is None else "plugin",
                                                     plugin, workdir, media, cues,
                                                     args.seconds, audio)
                    print("  %s, %s: %d/%d cues, %s" % (name, label, len(late), len(cues), note),
                          file=sys.stderr)
                    rows.append((name, label, audio, late, len(cues), dups, stamped))
    except bl.BenchError as err:
        print("clock_precision: measurement failed: %s" % err, file=sys.stderr)
        return 1

    print("Cue lateness against the audio clock (video only: against the moment "
          "\"time-pos\" reaches the cue); %d cues per clip, %g s clips, seed %d; "
          "negative is early\n" % (args.cues, args.seconds, args.seed))
    print("| clip | sender | cues | median (ms) | p99 (ms) | max (ms) | most early (ms) "
          "| early by > 1 ms |")
    print("|---|---|---|---|---|---|---|---|")
    verdicts = []
    total_got = total_expected = 0
    by_clip = {}
    for name, label, audio, late, expected, dups, stamped in rows:
        if not late:
            print("| %s | %s | 0/%d | - | - | - | - | - |" % (name, label, expected))
            continue
        med, p99, worst = bl.median(late), bl.percentile(late, 0.99), max(late)
        early = min(late)
        early_share = sum(1 for x in late if x < -1.0) / len(late)
        print("| %s | %s | %d/%d | %.2f | %.2f | %.2f | %.2f | %.0f %% |"
              % (name, label, len(late), expected, med, p99, worst, early, early_share * 100))
        by_clip.setdefault(name, {})[label] = (med, p99, worst)
        if label == "plug-in":
            if audio:
                total_got += len(late) - dups
                total_expected += expected
                verdicts.append(("%s: median <= 0.5 ms, p99 <= 2 ms, never > 1 ms early"
                                 % name, med <= 0.5 and p99 <= 2.0 and early >= -1.0))
    for name, senders in by_clip.items():
        if name.startswith("video only") and "plug-in" in senders and "JSON-IPC poller" in senders:
            mine, peer = senders["plug-in"], senders["JSON-IPC poller"]
            verdicts.append(("%s: no worse than polling (p99 %.1f vs %.1f ms)"
                             % (name, mine[1], peer[1]), mine[1] <= peer[1]))
    verdicts.append(("every cue with audio received once (%d of %d)"
                     % (total_got, total_expected), total_got == total_expected))
    print()
    for text, ok in verdicts:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
