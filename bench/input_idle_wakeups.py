#!/usr/bin/env python3
"""Wake-ups of the player's threads while nobody sends OSC input: mpv paused
on a clip without a cue list, with the plug-in and without, side by side.
Counts voluntary context switches per thread from /proc over a window and
names the plug-in's threads (they carry the name of mpv's plug-in thread)
with the kernel function each one waits in.

Usage: input_idle_wakeups.py [--seconds S]   (VANTREL_PLUGIN names the .so)
"""

import argparse
import os
import sys
import time

import benchlib as bl


def wchan(pid, tid):
    try:
        with open("/proc/%d/task/%d/wchan" % (pid, tid)) as fp:
            return fp.read().strip() or "-"
    except OSError:
        return "?"


def measure(plugin, clip, work, seconds):
    in_port = bl.free_udp_port()
    config = bl.write_config(work, bl.free_udp_port(), in_port)
    cmd = bl.mpv_command(plugin=plugin, config=config if plugin else None,
                         extra=["--pause", "--idle=yes"], media=[clip])
    with bl.Mpv(cmd, work, "mpv-%s.log" % ("plugin" if plugin else "alone")) as mpv:
        time.sleep(2.0)  # start-up settles
        before = bl.thread_stats(mpv.pid)
        time.sleep(seconds)
        after = bl.thread_stats(mpv.pid)
        waits = {tid: wchan(mpv.pid, tid) for tid in after}
        if not mpv.running():
            raise bl.BenchError("mpv ended early: " + mpv.log_tail())
    rows = []
    for tid, (name, _cpu, switches) in after.items():
        if tid in before:
            rows.append((name, tid, (switches - before[tid][2]) / seconds, waits[tid]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    plugin = os.path.abspath(bl.default_plugin())
    bl.require_tools(plugin)
    with bl.temp_dir("vantrel-idle-") as work:
        clip = bl.make_clip(work, "idle.mkv", 10, fps=25)
        alone = measure(None, clip, work, args.seconds)
        with_plugin = measure(plugin, clip, work, args.seconds)
    names_alone = {name for name, *_ in alone}
    total_alone = sum(rate for _n, _t, rate, _w in alone)
    total_plugin = sum(rate for _n, _t, rate, _w in with_plugin)
    print("paused, no input: wake-ups per second over %.0f s" % args.seconds)
    print("  mpv alone:       %7.1f /s (%d threads)" % (total_alone, len(alone)))
    print("  mpv + plug-in:   %7.1f /s (%d threads)" % (total_plugin, len(with_plugin)))
    # The plug-in's threads inherit the name of the thread that mpv runs it
    # on, which mpv alone does not have.
    for name, tid, rate, wait in sorted(with_plugin, key=lambda r: -r[2]):
        if name not in names_alone:
            print("    plug-in thread %-7d %7.1f /s  waits in %s" % (tid, rate, wait))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except bl.BenchError as e:
        print("input_idle_wakeups: %s" % e, file=sys.stderr)
        sys.exit(1)
