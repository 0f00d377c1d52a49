#!/bin/sh
# The Windows step of `make test`: cross-builds the DLL and the Windows test
# programs (`make windows`), then runs them under Wine.
#
#   tests/windows/run.sh [WIN_BUILD [JOBS]]
#
# Without liblo's source the step is skipped with one line, or fails when
# VANTREL_REQUIRE_WINDOWS_TESTS=1 (as in CI).
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-windows}
jobs=${2:-6}

case "${WIN_CMAKE_ARGS:-}" in
*liblo_DIR=*) ;; # an installed MinGW liblo
*)
    tarball=${VANTREL_LIBLO_TARBALL:-$(pwd)/../shared/third_party/liblo-0.32.tar.gz}
    if [ ! -f "$tarball" ]; then
        line="Windows tests did not run: no liblo source at $tarball (set VANTREL_LIBLO_TARBALL)"
        if [ "${VANTREL_REQUIRE_WINDOWS_TESTS:-0}" = 1 ]; then
            echo "$line; VANTREL_REQUIRE_WINDOWS_TESTS=1 makes that a failure" >&2
            exit 1
        fi
        echo "$line"
        exit 0
    fi
    ;;
esac

mkdir -p "$build"
log="$build/make-windows.log"
make --no-print-directory windows WIN_BUILD="$build" JOBS="$jobs" >"$log" 2>&1 || {
    cat "$log" >&2
    echo "Windows build failed (log above)" >&2
    exit 1
}
exec python3 tests/windows/run_wine_tests.py "$build"
