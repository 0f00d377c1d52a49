#!/bin/sh
# Builds what is missing and runs every benchmark, printing their figures.
# `make bench` runs this with the binaries it has just built.
#   VANTREL_BUILD_DIR  build tree to use or make (default: <repo>/build)
#   VANTREL_BENCH_BIN, VANTREL_PLUGIN  prebuilt bench_cues and plug-in
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VANTREL_BUILD_DIR:-$root/build}
bench_bin=${VANTREL_BENCH_BIN:-}
plugin=${VANTREL_PLUGIN:-}

if [ -z "$bench_bin" ] || [ -z "$plugin" ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DVANTREL_BENCH=ON || exit 1
    fi
    cmake --build "$build" -j8 --target bench_cues mpv-vantrel-plugin || exit 1
    bench_bin=$build/bench/bench_cues
    plugin=$build/mpv-vantrel-plugin.so
fi
for f in "$bench_bin" "$plugin"; do
    [ -f "$f" ] || { echo "run_all: missing $f" >&2; exit 1; }
done
export VANTREL_PLUGIN="$plugin"

if [ -t 1 ]; then color=true; else color=false; fi
failed=""

step() {
    name=$1
    limit=$2
    shift 2
    echo
    echo "=== $name ==="
    timeout -k 5 "$limit" "$@"
    rc=$?
    [ "$rc" -eq 0 ] || { echo "run_all: $name failed ($rc)" >&2; failed="$failed $name"; }
}

step bench_cues 300 "$bench_bin" --benchmark_color=$color \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
step cpu_ratio 600 python3 "$here/cpu_ratio.py"
step firing_precision 400 python3 "$here/firing_precision.py"
step clock_precision 600 python3 "$here/clock_precision.py"
step remote_roundtrip 120 python3 "$here/remote_roundtrip.py"

echo
if [ -n "$failed" ]; then
    echo "run_all: measurement failed in:$failed" >&2
    exit 1
fi
echo "run_all: all measurements completed (PASS/FAIL lines above are per goal)"
