#!/usr/bin/env python3
"""CPU cost of the plug-in inside the real player.

Plays one generated clip in mpv alone, with the plug-in, and with the
JSON-IPC polling script (bench/ipc_poller.py, polling "time-pos" every
10 ms) in place of the plug-in, alternating, and takes the user+sys CPU
time of each child from os.wait4 (the poller's own process counts for it).
Both senders fire a list of 50 cues into a local UDP socket that this script
reads and throws away. Reports the medians, the ratio with/without, and what
each sender adds. Then the wake-ups (voluntary context switches, from /proc)
and CPU of each of the plug-in's threads while playing, paused, and with
every cue passed.

Prints a Markdown table and PASS/FAIL for the goal (informational: the exit
code is 0 unless the measurement itself failed).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

CUES = 50
POLLER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipc_poller.py")


# mpv names the thread it runs a C plug-in on after the plug-in; the threads
# the plug-in starts inherit that name.
PLUGIN_THREAD_PREFIX = "mpv/SO plugin"
# In the order start-up creates them (thread ids grow with creation).
PLUGIN_THREAD_ROLES = ["event loop (mpv's thread)", "OSC input (liblo server thread)",
                       "log writer", "cue timer"]


def play(cmd, workdir, seconds, poll_port=None, media=None):
    """CPU seconds of one play; with poll_port, of mpv and the poller together."""
    poller = None
    with bl.Mpv(cmd, workdir) as mpv:
        if poll_port is not None:
            poller = subprocess.Popen([sys.executable, POLLER, "--ipc",
                                       os.path.join(workdir, "mpv.sock"), "--cues",
                                       media + ".csv", "--port", str(poll_port)])
        code = mpv.wait(timeout=seconds + 30)
        if code != 0:
            raise bl.BenchError("mpv exited with %d:\n%s" % (code, mpv.log_tail()))
        cpu = mpv.cpu_seconds()
    if poller is not None:
        _, _, usage = os.wait4(poller.pid, 0)
        poller.returncode = 0
        cpu += usage.ru_utime + usage.ru_stime
    return cpu


def breakdown(cmd, workdir, start, end, pause_at=None):
    """The plug-in threads' figures in a window of one play; with pause_at,
    the player is paused over IPC at that moment first."""
    with bl.Mpv(cmd, workdir) as mpv:
        if pause_at is not None:
            time.sleep(pause_at)
            bl.ipc_command(os.path.join(workdir, "mpv.sock"), ["set_property", "pause", True])
        rows = sample_threads(mpv, start, end)
        mpv.kill()
    return rows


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


def print_breakdown(title, rows):
    print("\n%s:\n" % title)
    print("| thread | CPU (ms per s) | wake-ups per s |")
    print("|---|---|---|")
    for role, cpu_ms, wakeups in rows:
        print("| %s | %.2f | %s |" % (role, cpu_ms, "-" if wakeups is None else "%.1f" % wakeups))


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
            # A private copy: a rebuild during the run must not change what is measured.
            args.plugin = shutil.copy(args.plugin, os.path.join(workdir, "plugin.so"))
            media = bl.make_clip(workdir, "clip.mkv", args.seconds, fps=args.fps, audio=True,
                                 size=args.size)
            rng = random.Random(args.seed)
            times = sorted(round(rng.uniform(0.5, args.seconds - 0.5), 3) for _ in range(CUES))
            bl.write_cue_list(media, [(t, "/cue/%02d" % i) for i, t in enumerate(times, 1)])
            sink = bl.OscReceiver()
            try:
                config = bl.write_config(workdir, sink.port, bl.free_udp_port())
                ipc = os.path.join(workdir, "mpv.sock")
                with_cmd = bl.mpv_command(plugin=args.plugin, config=config, media=[media])
                without_cmd = bl.mpv_command(media=[media])
                poll_cmd = bl.mpv_command(ipc=ipc, media=[media])
                # One untimed play first, so that no kind pays for cold caches.
                play(without_cmd, workdir, args.seconds)
                with_cpu, without_cpu, poll_cpu = [], [], []
                for run in range(args.runs):
                    with_cpu.append(play(with_cmd, workdir, args.seconds))
                    without_cpu.append(play(without_cmd, workdir, args.seconds))
                    poll_cpu.append(play(poll_cmd, workdir, args.seconds, sink.port, media))
                    print("  run %d: with %.3f s, without %.3f s, poller %.3f s"
                          % (run + 1, with_cpu[-1], without_cpu[-1], poll_cpu[-1]),
                          file=sys.stderr)
                cue_msgs = sum(1 for _, a in sink.snapshot() if a.startswith("/cue/"))
                ipc_cmd = bl.mpv_command(plugin=args.plugin, config=config, ipc=ipc,
                                         media=[media])
                playing = breakdown(with_cmd, workdir, 1.5, args.seconds - 1.0)
                paused = breakdown(ipc_cmd, workdir, 2.0, 6.0, pause_at=1.0)
                # Every cue passed: a copy of the clip whose few cues lie at its start.
                passed_media = os.path.join(workdir, "passed.mkv")
                os.link(media, passed_media)
                bl.write_cue_list(passed_media, [(0.2, "/cue/early"), (0.3, "/cue/early2")])
                passed_cmd = bl.mpv_command(plugin=args.plugin, config=config,
                                            media=[passed_media])
                passed = breakdown(passed_cmd, workdir, 1.5, args.seconds - 1.0)
                # The same cues on a clip without audio: the frame clock.
                silent = bl.make_clip(workdir, "silent.mkv", args.seconds, fps=args.fps,
                                      audio=False, size=args.size)
                bl.write_cue_list(silent, [(t, "/cue/%02d" % i) for i, t in enumerate(times, 1)])
                silent_cmd = bl.mpv_command(plugin=args.plugin, config=config, media=[silent])
                frames = breakdown(silent_cmd, workdir, 1.5, args.seconds - 1.0)
            finally:
                sink.stop()
    except bl.BenchError as err:
        print("cpu_ratio: measurement failed: %s" % err, file=sys.stderr)
        return 1

    # Both senders fired every cue of every play (the plug-in also in the
    # breakdown plays, which are not counted here).
    if cue_msgs < 2 * CUES * args.runs:
        print("cpu_ratio: measurement failed: only %d of %d cue messages arrived"
              % (cue_msgs, 2 * CUES * args.runs), file=sys.stderr)
        return 1

    med_with, med_without, med_poll = (bl.median(with_cpu), bl.median(without_cpu),
                                       bl.median(poll_cpu))
    ratio = med_with / med_without
    noise = max((max(v) - min(v)) / bl.median(v) for v in (with_cpu, without_cpu))
    print("CPU time (user+sys), %g s %s clip at %g fps with sine audio, %d plays of "
          "each kind, alternating; %d cues per play\n"
          % (args.seconds, args.size, args.fps, args.runs, CUES))
    print("| run | median CPU (s) | min-max (s) |")
    print("|---|---|---|")
    print("| mpv alone | %.3f | %.3f-%.3f |" % (med_without, min(without_cpu), max(without_cpu)))
    print("| mpv with the plug-in | %.3f | %.3f-%.3f |" % (med_with, min(with_cpu), max(with_cpu)))
    print("| mpv and the JSON-IPC poller | %.3f | %.3f-%.3f |"
          % (med_poll, min(poll_cpu), max(poll_cpu)))
    print("| ratio with plug-in / alone | %.3f | noise band +/-%.3f |" % (ratio, noise))
    added = med_with - med_without
    added_poll = med_poll - med_without
    print()
    print("Added CPU: plug-in %.1f ms per s of playback, poller %.1f ms per s; plug-in / "
          "poller = %.3f" % (added / args.seconds * 1000, added_poll / args.seconds * 1000,
                             added / added_poll if added_poll > 0 else float("nan")))
    print_breakdown("The plug-in's threads while playing (from /proc, mid-play)", playing)
    print_breakdown("Paused", paused)
    print_breakdown("Playing with every cue passed", passed)
    print_breakdown("Playing a clip without audio (frame clock), the same cues", frames)
    print()
    higher = sum(1 for w, wo in zip(with_cpu, without_cpu) if w > wo)
    print("With the plug-in higher in %d of %d alternating pairs" % (higher, args.runs))
    verdicts = [
        ("ratio within noise of 1.00 and <= 1.02 (%.3f, band %.3f)" % (ratio, noise),
         abs(ratio - 1.0) <= noise and ratio <= 1.02),
        ("plug-in adds at most 1/20 of the poller's CPU (%.3f)"
         % (added / added_poll if added_poll > 0 else float("nan")),
         added_poll > 0 and added <= added_poll / 20),
    ]
    timer = [r for r in paused if r[0] == "cue timer"]
    if timer:
        verdicts.append(("cue timer: 0 wake-ups per s paused (%.1f)" % timer[0][2],
                         timer[0][2] < 0.5))
    timer = [r for r in passed if r[0] == "cue timer"]
    if timer:
        verdicts.append(("cue timer: 0 wake-ups per s with nothing pending (%.1f)"
                         % timer[0][2], timer[0][2] < 0.5))
    for text, ok in verdicts:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
