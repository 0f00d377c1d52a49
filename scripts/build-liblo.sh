#!/bin/sh
# Builds liblo's own release source as a static library with a given CMake
# toolchain file, for the cross builds (Windows, macOS). The source is never
# copied into the repository: it is unpacked into the build folder.
#
#   scripts/build-liblo.sh TOOLCHAIN_FILE WORK_DIR [TARBALL]
#
# Installs into WORK_DIR/prefix and prints that folder on the last line.
# TARBALL defaults to $VANTREL_LIBLO_TARBALL, then to
# ../shared/third_party/liblo-0.32.tar.gz beside the project. A tarball at the
# default location must match its published sha256; one named explicitly is
# the builder's choice and is only reported.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$1
work=$2
default_tarball="$here/../shared/third_party/liblo-0.32.tar.gz"
tarball=${3:-${VANTREL_LIBLO_TARBALL:-$default_tarball}}
expected_sha256=008cbf88434969c561233702bd5fd6be0e146788c1fcda27f8fa112dc2d6fce2

if [ ! -f "$tarball" ]; then
    echo "build-liblo: no liblo source at $tarball (set VANTREL_LIBLO_TARBALL)" >&2
    exit 3
fi
# sha256sum on Linux, shasum on macOS.
actual=$( (sha256sum "$tarball" 2>/dev/null || shasum -a 256 "$tarball") | cut -d' ' -f1)
if [ "$tarball" = "$default_tarball" ] && [ "$actual" != "$expected_sha256" ]; then
    echo "build-liblo: $tarball has sha256 $actual, expected $expected_sha256" >&2
    exit 4
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix="$work/prefix"
stamp="$prefix/.built-$actual"
if [ -f "$stamp" ]; then
    echo "$prefix"
    exit 0
fi
rm -rf "$work/src" "$work/build" "$prefix"
mkdir -p "$work/src"
tar -xzf "$tarball" -C "$work/src" --strip-components=1
cmake -S "$work/src/cmake" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITH_CPP_TESTS=OFF -DWITH_EXAMPLES=OFF \
    -DWITH_STATIC=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j"${JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
cp "$work/src/COPYING" "$prefix/COPYING.liblo"
touch "$stamp"
echo "$prefix"
