#!/usr/bin/env python3
"""How closely cue messages follow their cue times in the real player.

For 25, 60 and 120 fps clips and an audio-only clip, plays a cue list of
irregular times and stamps every arriving cue with time.monotonic(). Per cue
d = arrival - cue time; the run's smallest d is taken as zero, since the
wall-clock time of playback position 0 is not known. What remains is the
spread that matters to a show: the position only moves one frame at a time
(one audio block without video) and the timer looks at it every 10 ms.

Prints a Markdown table and PASS/FAIL per goal. The goals are informational:
the exit code is 0 unless the measurement itself failed.
"""

import argparse
import os
import random
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

TICK_ALLOWANCE_MS = 12.0  # the 10 ms timer tick and a little scheduling
P99_GOAL_120_MS = 20.0
FIRST_CUE_S = 0.5         # the list loads after the file does; keep clear of it
TAIL_S = 0.6              # and of the end of the file

# name, video fps (None: audio only), longest time-pos step in ms
CLIPS = [
    ("25 fps", 25, 1000.0 / 25),
    ("60 fps", 60, 1000.0 / 60),
    ("120 fps", 120, 1000.0 / 120),
    # No video frames: with --ao=null the position moves about 32 ms at a
    # time, sometimes 50 ms.
    ("audio only", None, 50.0),
]


def cue_list(rng, count, seconds):
    """count distinct times at millisecond resolution, in random file order."""
    times = set()
    while len(times) < count:
        times.add(round(rng.uniform(FIRST_CUE_S, seconds - TAIL_S), 3))
    times = list(times)
    rng.shuffle(times)
    return [(t, "/cue/%03d" % i) for i, t in enumerate(times, 1)]


def play_once(plugin, workdir, media, cues, seconds):
    """Arrival lateness in ms (offset by the run's minimum) per received cue,
    plus the counts of duplicate and malformed datagrams."""
    receiver = bl.OscReceiver()
    try:
        config = bl.write_config(workdir, receiver.port, bl.free_udp_port())
        cmd = bl.mpv_command(plugin=plugin, config=config, media=[media])
        with bl.Mpv(cmd, workdir) as mpv:
            code = mpv.wait(timeout=seconds + 30)
            if code != 0:
                raise bl.BenchError("mpv exited with %d:\n%s" % (code, mpv.log_tail()))
        time.sleep(0.2)  # the last datagrams are already queued
    finally:
        receiver.stop()
    when = dict((address, t) for t, address in cues)
    first = {}
    duplicates = 0
    for stamp, address in receiver.events:
        if address not in when:
            continue  # transport messages
        if address in first:
            duplicates += 1
        else:
            first[address] = stamp
    d = [first[a] - when[a] for a in first]
    if not d:
        return [], duplicates, receiver.malformed
    base = min(d)
    return [(x - base) * 1000.0 for x in d], duplicates, receiver.malformed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", default=bl.default_plugin())
    parser.add_argument("--cues", type=int, default=60, help="cues per clip (>= 50)")
    parser.add_argument("--seconds", type=float, default=10.0, help="clip length")
    parser.add_argument("--runs", type=int, default=1, help="plays per clip, pooled")
    parser.add_argument("--seed", type=int, default=1220)
    args = parser.parse_args()

    try:
        bl.require_tools(args.plugin)
        rows = []
        with bl.temp_dir("vantrel-firing-") as top:
            for index, (name, fps, step_ms) in enumerate(CLIPS):
                workdir = os.path.join(top, "clip%d" % index)
                os.mkdir(workdir)
                media = bl.make_clip(workdir, "clip.mkv" if fps else "clip.mka",
                                     args.seconds, fps=fps, audio=True)
                cues = cue_list(random.Random(args.seed + index), args.cues, args.seconds)
                bl.write_cue_list(media, cues)
                late, dups, bad = [], 0, 0
                for run in range(args.runs):
                    got, d, b = play_once(args.plugin, workdir, media, cues, args.seconds)
                    print("  %s run %d: %d/%d cues" % (name, run + 1, len(got), len(cues)),
                          file=sys.stderr)
                    late += got
                    dups += d
                    bad += b
                rows.append((name, step_ms, len(late), len(cues) * args.runs, late, dups, bad))
    except bl.BenchError as err:
        print("firing_precision: measurement failed: %s" % err, file=sys.stderr)
        return 1

    print("Cue firing precision (%d cues per clip, %g s clips, %d run(s), seed %d)"
          % (args.cues, args.seconds, args.runs, args.seed))
    print("Lateness = arrival - cue time, less the run's smallest; time.monotonic() "
          "at a local UDP receiver.\n")
    print("| clip | time-pos step (ms) | cues received | median (ms) | p99 (ms) "
          "| max (ms) | max allowed (ms) |")
    print("|---|---|---|---|---|---|---|")
    verdicts = []
    failed_measurement = False
    for name, step_ms, got, expected, late, dups, bad in rows:
        limit = step_ms + TICK_ALLOWANCE_MS
        step_text = "%.1f" % step_ms if name != "audio only" else "~32-50"
        if not late:
            print("| %s | %s | 0/%d | - | - | - | %.1f |" % (name, step_text, expected, limit))
            failed_measurement = True
            continue
        p99 = bl.percentile(late, 0.99)
        worst = max(late)
        print("| %s | %s | %d/%d | %.1f | %.1f | %.1f | %.1f |"
              % (name, step_text, got, expected, bl.median(late), p99, worst, limit))
        verdicts.append(("%s: every cue within %.1f ms" % (name, limit), worst <= limit))
        verdicts.append(("%s: all %d cues received once" % (name, expected),
                         got == expected and dups == 0 and bad == 0))
        if name == "120 fps":
            verdicts.append(("120 fps: p99 within %.0f ms" % P99_GOAL_120_MS,
                             p99 <= P99_GOAL_120_MS))
    print()
    for text, ok in verdicts:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    return 1 if failed_measurement else 0


if __name__ == "__main__":
    sys.exit(main())
