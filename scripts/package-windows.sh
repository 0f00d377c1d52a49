#!/bin/sh
# The Windows package: a .zip of the DLL that `make windows` built, with
# liblo's notice from beside it (liblo is linked into the DLL), the project's
# licence, the notices, the manual and the example configuration.
#
#   package-windows.sh BUILD_DIR WINDOWS_DIR
#
# Without the DLL it says so in one line and succeeds.
set -eu

build=${1:?build folder}
windows=${2:?folder of the Windows build}
here=$(cd "$(dirname "$0")/.." && pwd)
dll_name=mpv-vantrel-plugin_x86_64.dll

dll=""
if [ -d "$windows" ]; then
    dll=$(find "$windows" -maxdepth 3 -name "$dll_name" -type f | head -n 1)
fi
if [ -z "$dll" ]; then
    echo "Windows .zip skipped: no $dll_name in $windows (build it with make windows)"
    exit 0
fi
dll_dir=$(dirname "$dll")

# liblo's notice is whatever `make windows` left beside the DLL under a name
# that says so; a zip without it may not be handed on.
notices=$(find "$dll_dir" -maxdepth 1 -type f \( -iname '*liblo*' -o -iname 'COPYING*' \
    -o -iname '*notice*' -o -iname '*licen[cs]e*' \) ! -name '*.dll' ! -name '*.a' | sort)
[ -n "$notices" ] || { echo "no liblo notice beside $dll: not packaged" >&2; exit 1; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=mpv-vantrel-${version:-unknown}-windows-x86_64
stage=$build/windows-zip/$name
rm -rf "$build/windows-zip"
mkdir -p "$stage"
cp "$dll" "$stage/"
echo "$notices" | while IFS= read -r f; do cp "$f" "$stage/"; done
cp "$here/LICENSE" "$here/THIRD-PARTY-NOTICES.md" "$here/README.md" \
    "$here/examples/mpv-vantrel-plugin.toml" "$stage/"
out=$(cd "$build" && pwd)/$name.zip
rm -f "$out"
(cd "$build/windows-zip" && cmake -E tar cf "$out" --format=zip "$name")
rm -rf "$build/windows-zip"
echo "Windows package: $out"
