#!/bin/sh
# Runs the fuzz targets side by side, each for SECONDS, on its seed corpus
# (tests/fuzz/corpus/TARGET, replayed first) and on a working corpus in the
# build folder that grows from run to run. Fails when a target finds a fault;
# the input that shows it is left in BUILD/fuzz/artifacts.
# Usage: tests/fuzz/run.sh BUILD SECONDS [TARGET...]
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD SECONDS [TARGET...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=${*:-"fuzz_cues fuzz_timecode fuzz_csv fuzz_config fuzz_scheduler"}

out="$build/fuzz"
mkdir -p "$out/artifacts" "$out/logs" "$out/tmp"
# Scratch files of the targets (and of any that crashed) stay in the build.
TMPDIR="$out/tmp"
export TMPDIR

# Inputs too large to keep in the repository, made once and replayed before
# each run (not fuzzed from: mutating megabytes would slow the run down): a
# list just over the cue bound, a dotted key 250,000 levels deep, a file
# over the size cap.
generated="$out/generated"
mkdir -p "$generated/fuzz_cues" "$generated/fuzz_config"
for t in fuzz_timecode fuzz_csv fuzz_scheduler; do mkdir -p "$generated/$t"; done
if [ ! -e "$generated/fuzz_config/over_cap.toml" ]; then
    head -c 1000001 /dev/zero | tr '\0' '\n' >"$generated/fuzz_cues/over_bound.csv"
    { yes 'a.' | head -n 250000 | tr -d '\n'; printf 'a = 1\n'; } \
        >"$generated/fuzz_config/deep_key.toml"
    head -c 1048577 /dev/zero | tr '\0' '#' >"$generated/fuzz_config/over_cap.toml"
fi

options() {
    case "$1" in
    fuzz_cues) echo "-max_len=1048576 -dict=$here/cues.dict" ;;
    fuzz_config) echo "-max_len=4194304 -dict=$here/toml.dict" ;;
    fuzz_scheduler) echo "-max_len=65536 -dict=$here/cues.dict" ;;
    *) echo "-max_len=256" ;;
    esac
}

for t in $targets; do
    exe="$build/tests/fuzz/$t"
    if [ ! -x "$exe" ]; then
        echo "no fuzz target $exe" >&2
        exit 2
    fi
    mkdir -p "$out/corpus/$t"
    for input in "$generated/$t"/*; do
        [ -e "$input" ] || continue
        if ! "$exe" -close_fd_mask=3 -rss_limit_mb=3072 "$input" >"$out/logs/$t.replay.log" 2>&1; then
            echo "$t: FAULT on $input (see $out/logs/$t.replay.log)"
            exit 1
        fi
    done
    # shellcheck disable=SC2046
    "$exe" $(options "$t") -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
        "$out/corpus/$t" "$here/corpus/$t" >"$out/logs/$t.log" 2>&1 &
    echo $! >"$out/logs/$t.pid"
done

failed_targets=""
summary="$out/summary.txt"
: >"$summary"
for t in $targets; do
    rc=0
    wait "$(cat "$out/logs/$t.pid")" || rc=$?
    rm -f "$out/logs/$t.pid"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n 1)
    if [ "$rc" -eq 0 ]; then
        result="ok"
    else
        failed_targets="$failed_targets $t"
        artifact=$(sed -n 's/.*Test unit written to //p' "$out/logs/$t.log" | tail -n 1)
        result="FAULT (exit $rc): ${artifact:-see $out/logs/$t.log}"
    fi
    printf '%-16s %10s executions in %s s: %s\n' "$t" "${runs:-?}" "$seconds" "$result" |
        tee -a "$summary"
done

if [ -n "$failed_targets" ]; then
    for t in $failed_targets; do
        echo "--- $t ($out/logs/$t.log)"
        grep -E -A 14 'Property failed|runtime error|Assertion|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' \
            "$out/logs/$t.log" | grep -v -E '^INFO|^#[0-9]' | head -n 24
    done
    echo "A fuzz target found a fault; replay with: $build/tests/fuzz/TARGET ARTIFACT" >&2
    exit 1
fi
