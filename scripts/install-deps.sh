#!/bin/sh
# Installs, with apt-get, whatever the build, the tests, the demo and the
# benchmarks need and this machine lacks. Safe to run again: it does nothing
# when every package is present. Needs root (or sudo) only when something is
# missing.
set -eu

PACKAGES="build-essential cmake pkg-config make
mpv libmpv-dev ffmpeg
liblo-dev liblo-tools
puredata-core
libtomlplusplus-dev
libgtest-dev libgmock-dev googletest libbenchmark-dev
python3 time
file dpkg-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
