#!/bin/sh
# The packages as a user gets them. The .deb: built by CPack from this build,
# unpacked with dpkg-deb (the expected files, the dependencies, the notices),
# installed and removed with dpkg in a scratch root, and its plug-in loaded by
# the real mpv through a link in a scratch HOME, as the manual tells users to
# do. The .tar.gz holds the same files. The Windows .zip is made from a folder
# shaped as `make windows` leaves it (the DLL, COPYING.liblo.txt,
# NOTICE-liblo.txt), refused without liblo's notice, and skipped in one line
# without a DLL.
#
#   check_packages.sh SOURCE_DIR BUILD_DIR
set -eu

src=${1:?source folder}
build=${2:?build folder}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has_line() { grep -q "^$1=" "$build/install-files.txt"; }

cpack --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(basename "$deb")"

# --- unpacked with dpkg-deb ---
plugin=usr/lib/mpv-vantrel/scripts/mpv-vantrel-plugin.so
doc=usr/share/doc/mpv-vantrel
{
    echo "./$plugin"
    echo "./$doc/LICENSE"
    echo "./$doc/README.md"
    echo "./$doc/THIRD-PARTY-NOTICES.md"
    echo "./$doc/copyright"
    echo "./$doc/examples/mpv-vantrel-plugin.toml"
    has_line checker && echo "./usr/bin/vantrel-cues"
    has_line manpage && echo "./usr/share/man/man1/vantrel-cues.1.gz"
} | sort >"$scratch/expected"
dpkg-deb -x "$deb" "$scratch/x"
(cd "$scratch/x" && find . ! -type d | sort) >"$scratch/got"
diff -u "$scratch/expected" "$scratch/got" || fail "files in the package"
cat "$scratch/got"

[ "$(dpkg-deb -f "$deb" Package)" = mpv-vantrel ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *"mpv (>= 0.35)"*) ;; *) fail "no dependency on mpv" ;; esac
case "$depends" in *liblo7*) ;; *) fail "no dependency on liblo" ;; esac
for f in LICENSE THIRD-PARTY-NOTICES.md; do
    cmp -s "$src/$f" "$scratch/x/$doc/$f" || fail "$f differs from the source tree's"
done
cmp -s "$src/examples/mpv-vantrel-plugin.toml" "$scratch/x/$doc/examples/mpv-vantrel-plugin.toml" ||
    fail "example configuration"
# Stripped for the package, it still exports the entry point alone.
"$src/tests/check_exports.sh" "$scratch/x/$plugin" >/dev/null || fail "exports of the packaged plug-in"
if has_line checker; then
    "$scratch/x/usr/bin/vantrel-cues" --help >/dev/null 2>&1 || fail "packaged checker does not run"
fi
if has_line manpage; then
    gzip -dc "$scratch/x/usr/share/man/man1/vantrel-cues.1.gz" |
        cmp -s - "$(sed -n 's/^manpage=//p' "$build/install-files.txt")" || fail "packaged manual page"
fi

# --- installed and removed with dpkg in a scratch root ---
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
not_root=""
[ "$(id -u)" -eq 0 ] || not_root="--force-not-root"
# mpv and liblo live in the real system, not in the scratch root's records.
if dpkg --root="$root" $not_root --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' mpv-vantrel)
    [ "$status" = "install ok installed" ] || fail "dpkg status after install: $status"
    [ -f "$root/$plugin" ] || fail "plug-in not installed into the scratch root"
    dpkg-query --admindir="$root/var/lib/dpkg" -L mpv-vantrel | grep -qx "/$plugin" ||
        fail "dpkg does not list the plug-in"

    # The manual's way to turn it on: a link in the user's scripts folder.
    home=$scratch/home
    mkdir -p "$home/.config/mpv/scripts" "$home/.config/mpv/script-opts"
    ln -s "$root/$plugin" "$home/.config/mpv/scripts/"
    ports=$(python3 -c 'import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')
    out_port=${ports% *}
    in_port=${ports#* }
    printf '[osc_out]\nport = %s\n[osc_in]\nport = %s\n' "$out_port" "$in_port" \
        >"$home/.config/mpv/script-opts/mpv-vantrel-plugin.toml"
    HOME=$home timeout 60 mpv --vo=null --ao=null --length=0.5 av://lavfi:sine \
        >"$scratch/mpv.log" 2>&1 || { cat "$scratch/mpv.log"; fail "mpv with the packaged plug-in"; }
    grep -q "Plugin 'mpv-vantrel' loaded" "$scratch/mpv.log" ||
        { cat "$scratch/mpv.log"; fail "mpv did not load the packaged plug-in"; }
    grep -q "mpv-vantrel graceful shutdown" "$scratch/mpv.log" || fail "no graceful shutdown"

    dpkg --root="$root" $not_root -r mpv-vantrel >>"$scratch/dpkg.log" 2>&1 || fail "dpkg -r"
    left=$(cd "$root" && { find usr ! -type d 2>/dev/null || true; })
    [ -z "$left" ] || fail "left after dpkg -r: $left"
    echo "dpkg -i and -r in a scratch root: done"
elif [ -n "$not_root" ]; then
    echo "dpkg into a scratch root skipped: it needs root here"
    sed 's/^/  /' "$scratch/dpkg.log"
else
    cat "$scratch/dpkg.log"
    fail "dpkg -i into a scratch root"
fi

# --- the .tar.gz: the same files under its top folder ---
tgz=$(ls "$scratch"/out/*.tar.gz)
tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/|./|' | sort >"$scratch/got-tgz"
diff -u "$scratch/expected" "$scratch/got-tgz" || fail "files in the .tar.gz"

# --- the Windows .zip ---
zip_list() { python3 -c 'import sys, zipfile
print("\n".join(sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$1"; }
fake=$scratch/windows/mpv-vantrel-plugin_x86_64
mkdir -p "$fake" "$scratch/zip-build"
cp "$build/CPackConfig.cmake" "$scratch/zip-build/"
printf 'MZ' >"$fake/mpv-vantrel-plugin_x86_64.dll"
printf 'liblo licence\n' >"$fake/COPYING.liblo.txt"
printf 'liblo notice\n' >"$fake/NOTICE-liblo.txt"
"$src/scripts/package-windows.sh" "$scratch/zip-build" "$scratch/windows" >"$scratch/zip.log" 2>&1 ||
    { cat "$scratch/zip.log"; fail "Windows .zip"; }
zip=$(ls "$scratch"/zip-build/*.zip 2>/dev/null || true)
if [ -n "$zip" ]; then
    printf '%s\n' COPYING.liblo.txt LICENSE NOTICE-liblo.txt README.md THIRD-PARTY-NOTICES.md \
        mpv-vantrel-plugin.toml mpv-vantrel-plugin_x86_64.dll >"$scratch/expected-zip"
    zip_list "$zip" >"$scratch/got-zip"
    diff -u "$scratch/expected-zip" "$scratch/got-zip" || fail "files in the Windows .zip"
else
    fail "no Windows .zip made"
fi
rm -f "$fake/COPYING.liblo.txt" "$fake/NOTICE-liblo.txt"
"$src/scripts/package-windows.sh" "$scratch/zip-build" "$scratch/windows" >/dev/null 2>&1 &&
    fail "a Windows .zip without liblo's notice"
skipped=$("$src/scripts/package-windows.sh" "$scratch/zip-build" "$scratch/no-windows") ||
    fail "no DLL: not a success"
[ "$(printf '%s\n' "$skipped" | wc -l)" -eq 1 ] || fail "no DLL: more than one line: $skipped"
case "$skipped" in *skipped*) ;; *) fail "no DLL: $skipped" ;; esac

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "PASS"
