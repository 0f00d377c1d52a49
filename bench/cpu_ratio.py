#!/usr/bin/env python3
"""CPU cost of the plug-in inside the real player.

Plays one generated clip in mpv with and without the plug-in, alternating,
and takes the user+sys CPU time of each mpv child from os.wait4. With the
plug-in, a list of about 50 cues fires into a local UDP socket that this
script reads and throws away. Reports the medians and their ratio.

Prints a Markdown table and PASS/FAIL for the goal (informational: the exit
code is 0 unless the measurement itself failed).
"""

import argparse
import os
import random
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

CUES = 50
# What a separate Python process polling time-pos over IPC cost on this kind
# of machine (6 s, 120 fps, 25 cues): 0.21 s of CPU.
POLLER_CPU_S = 0.21


# mpv names the thread it runs a C plug-in on after the plug-in; the threads
# the plug-in starts inherit that name.
PLUGIN_THREAD_PREFIX = "mpv/SO plugin"
# In the order start-up creates them (thread ids grow with creation).
PLUGIN_THREAD_ROLES = ["event loop (mpv's thread)", "OSC input (liblo server thread)",
                       "cue timer"]


def play(cmd, workdir, seconds, breakdown=None):
    """CPU seconds of one play. With breakdown (a list), also appends the
    plug-in's threads' CPU and wake-ups per second of mid-play."""
    with bl.Mpv(cmd, workdir) as mpv:
        if breakdown is not None:
            window = sample_threads(mpv, 1.5, seconds - 1.0)
            breakdown.extend(window)
        code = mpv.wait(timeout=seconds + 30)
        if code != 0:
            raise bl.BenchError("mpv exited with %d:\n%s" % (code, mpv.log_tail()))
        return mpv.cpu_seconds()


def sample_threads(mpv, start, end):
    """(role, CPU ms per s, wake-ups per s) of each plug-in thread between
    start and end seconds after launch, plus the whole player's CPU."""
    launched = time.monotonic()
    time.sleep(max(0.0, launched + start - time.monotonic()))
    before, t0 = bl.thread_stats(mpv.pid), time.monotonic()
    time.sleep(max(0.0, launched + end - time.monotonic()))
    after, t1 = bl.thread_stats(mpv.pid), time.monotonic()
    span = t1 - t0
    rows = []
    total_ns = sum(a[1] - before[t][1] for t, a in after.items() if t in before)
    plugin_tids = sorted(t for t, a in after.items()
                         if t in before and a[0].startswith(PLUGIN_THREAD_PREFIX))
    for i, tid in enumerate(plugin_tids):
        role = PLUGIN_THREAD_ROLES[i] if i < len(PLUGIN_THREAD_ROLES) else "thread %d" % tid
        rows.append((role, (after[tid][1] - before[tid][1]) / 1e6 / span,
                     (after[tid][2] - before[tid][2]) / span))
    rows.append(("whole player", total_ns / 1e6 / span, None))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", default=bl.default_plugin())
    parser.add_argument("--runs", type=int, default=5, help="plays of each kind")
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--size", default="160x120", help="video frame size")
    parser.add_argument("--seed", type=int, default=1220)
    args = parser.parse_args()

    try:
        bl.require_tools(args.plugin)
        with bl.temp_dir("vantrel-cpu-") as workdir:
            media = bl.make_clip(workdir, "clip.mkv", args.seconds, fps=args.fps, audio=True,
                                 size=args.size)
            rng = random.Random(args.seed)
            times = sorted(round(rng.uniform(0.5, args.seconds - 0.5), 3) for _ in range(CUES))
            bl.write_cue_list(media, [(t, "/cue/%02d" % i) for i, t in enumerate(times, 1)])
            sink = bl.OscReceiver()
            try:
                config = bl.write_config(workdir, sink.port, bl.free_udp_port())
                with_cmd = bl.mpv_command(plugin=args.plugin, config=config, media=[media])
                without_cmd = bl.mpv_command(media=[media])
                # One untimed play first, so that neither kind pays for cold caches.
                play(without_cmd, workdir, args.seconds)
                with_cpu, without_cpu = [], []
                breakdown = []
                for run in range(args.runs):
                    with_cpu.append(play(with_cmd, workdir, args.seconds,
                                         breakdown if run == 0 else None))
                    without_cpu.append(play(without_cmd, workdir, args.seconds))
                    print("  run %d: with %.3f s, without %.3f s"
                          % (run + 1, with_cpu[-1], without_cpu[-1]), file=sys.stderr)
            finally:
                sink.stop()
            cue_msgs = sum(1 for _, a in sink.events if a.startswith("/cue/"))
    except bl.BenchError as err:
        print("cpu_ratio: measurement failed: %s" % err, file=sys.stderr)
        return 1

    if cue_msgs < CUES * args.runs:
        print("cpu_ratio: measurement failed: only %d of %d cue messages arrived"
              % (cue_msgs, CUES * args.runs), file=sys.stderr)
        return 1

    med_with, med_without = bl.median(with_cpu), bl.median(without_cpu)
    ratio = med_with / med_without
    # Noise: how far apart plays of the same kind land, relative to their median.
    noise = max((max(v) - min(v)) / bl.median(v) for v in (with_cpu, without_cpu))
    print("mpv CPU time (user+sys), %g s %s clip at %g fps with sine audio, %d plays of "
          "each kind, alternating; %d cues per play\n"
          % (args.seconds, args.size, args.fps, args.runs, CUES))
    print("| mpv | median CPU (s) | min-max (s) |")
    print("|---|---|---|")
    print("| without plug-in | %.3f | %.3f-%.3f |" % (med_without, min(without_cpu),
                                                   max(without_cpu)))
    print("| with plug-in | %.3f | %.3f-%.3f |" % (med_with, min(with_cpu), max(with_cpu)))
    print("| ratio with/without | %.3f | noise band +/-%.3f |" % (ratio, noise))
    print()
    added = med_with - med_without
    print("Plug-in's added CPU: %.3f s over %g s of playback, %.1f ms per s (a Python "
          "time-pos poller: %.2f s on a 6 s clip, %.0f ms per s)"
          % (added, args.seconds, added / args.seconds * 1000, POLLER_CPU_S,
             POLLER_CPU_S / 6 * 1000))
    if breakdown:
        print("\nWhere the plug-in's CPU goes (first play with it, from /proc, mid-play):\n")
        print("| thread | CPU (ms per s of playback) | wake-ups per s |")
        print("|---|---|---|")
        for role, cpu_ms, wakeups in breakdown:
            print("| %s | %.2f | %s |" % (role, cpu_ms,
                                          "-" if wakeups is None else "%.0f" % wakeups))
        print()
    # The plays alternate, so each pair saw much the same machine: when every
    # pair points the same way, the difference is the plug-in's, not noise.
    higher = sum(1 for w, wo in zip(with_cpu, without_cpu) if w > wo)
    unanimous = args.runs >= 5 and higher in (0, args.runs)
    print("With the plug-in higher in %d of %d alternating pairs%s"
          % (higher, args.runs, " (systematic)" if unanimous else ""))
    ok = abs(ratio - 1.0) <= noise and not unanimous
    print("%s ratio within noise of 1.00 (|%.3f - 1| vs band %.3f, pairs %d/%d)"
          % ("PASS" if ok else "FAIL", ratio, noise, higher, args.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
