#!/bin/sh
# Symbol lists are split into words on purpose; globbing is off (set -f).
# shellcheck disable=SC2048,SC2086
# Inspects the macOS universal plug-in, which nothing here can run:
#   check_universal.sh LIBRARY MIN_MACOS [LINUX_PLUGIN]
# Both slices must export the entry point alone, take the mpv client
# functions from the host (flat namespace, resolved at load time) and every
# other outside symbol from the system, load no library but the system's and
# record MIN_MACOS as the lowest macOS version; the arm64 slice must carry a
# valid ad-hoc signature. LINUX_PLUGIN, when given, is the same source's
# Linux plug-in: both must ask the host for the same client functions.
# Exit status 77 (skipped) when LIBRARY was not built, outside CI.
set -euf

lib=$1
min=$2
linux=${3:-}
entry=_mpv_open_cplugin
# The client functions that the plug-in cannot work without.
required="_mpv_command_async _mpv_error_string _mpv_free _mpv_get_property
_mpv_observe_property _mpv_wait_event"

for tool in llvm-lipo-14 llvm-nm-14 llvm-objdump-14 llvm-otool-14 python3; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "FAIL: $tool is missing (scripts/install-deps.sh installs llvm-14)"
        exit 1
    }
done
if [ ! -f "$lib" ]; then
    if [ -n "${CI:-}" ]; then
        echo "FAIL: $lib was not built (make macos)"
        exit 1
    fi
    echo "SKIP: $lib was not built (make macos)"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Prints its arguments' words sorted, one line, for comparisons.
words() { printf '%s\n' $* | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

arches=$(llvm-lipo-14 -info "$lib" 2>&1 | sed -n 's/^Architectures in the fat file: .* are: //p' | sed 's/ *$//')
if [ "$arches" != "x86_64 arm64" ]; then
    fail "architectures are '$arches', expected 'x86_64 arm64' ($(llvm-lipo-14 -info "$lib" 2>&1))"
fi

linux_client=""
if [ -n "$linux" ]; then
    linux_client=$(words "$(nm -D --undefined-only "$linux" | awk '$NF ~ /^mpv_/ {print "_" $NF}')")
fi

# Each slice is taken out on its own, so that no tool's choice of
# architecture inside a fat file matters.
slices=$(mktemp -d)
trap 'rm -rf "$slices"' EXIT

for arch in x86_64 arm64; do
    slice="$slices/$arch"
    if ! llvm-lipo-14 -thin "$arch" "$lib" -output "$slice" 2>/dev/null; then
        fail "$arch: no such slice"
        continue
    fi
    case $arch in
        x86_64) cpu=X86_64 ;;
        arm64) cpu=ARM64 ;;
    esac
    header=$(llvm-otool-14 -hv "$slice" | awk '$1 ~ /^MH_MAGIC/')
    case $(echo "$header" | awk '{print $2, $5}') in
        "$cpu BUNDLE" | "$cpu DYLIB") ;;
        *) fail "$arch: Mach-O header says '$header', expected $cpu and a loadable library" ;;
    esac
    # dyld merges weak definitions across images by name: a weak operator
    # new or inline function of ours would mix with mpv's C++ runtime.
    case " $header " in
        *" WEAK_DEFINES "* | *" BINDS_TO_WEAK "*)
            fail "$arch: takes part in weak-symbol merging ($header)" ;;
    esac
    weak=$(llvm-objdump-14 --macho --weak-bind "$slice" | awk '$NF ~ /^_/ && NF >= 5 {print $NF}')
    [ -z "$weak" ] || fail "$arch: weak bindings: $(words "$weak")"

    # What dyld can bind to from outside: the export trie, and the external
    # symbols of the symbol table.
    trie=$(words "$(llvm-objdump-14 --macho --exports-trie "$slice" |
        awk 'f && NF {print $NF} /^Exports trie:/ {f = 1}')")
    [ "$trie" = "$entry" ] || fail "$arch: export trie holds '$trie', expected only $entry"
    external=$(words "$(llvm-nm-14 -gU "$slice" | awk '{print $NF}')")
    [ "$external" = "$entry" ] || fail "$arch: external symbols '$external', expected only $entry"

    # Every undefined symbol is bound either flat (from the host process) or
    # to the system; only the client functions may be flat, since anything
    # else left flat would fail, or worse bind to a stranger, at load time.
    binds=$(llvm-objdump-14 --macho --bind --lazy-bind "$slice" |
        awk '$NF ~ /^_/ && NF >= 5 {print $(NF - 1), $NF}')
    flat=$(words "$(echo "$binds" | awk '$1 == "flat-namespace" {print $2}')")
    others=$(echo "$binds" | awk '$1 != "flat-namespace" && $1 != "libSystem" {print $1 ":" $2}')
    [ -z "$others" ] || fail "$arch: symbols bound outside the system: $(words "$others")"
    strangers=$(words "$(printf '%s\n' $flat | grep -v '^_mpv_' || true)")
    [ -z "$strangers" ] || fail "$arch: bound flat without being mpv's: $strangers"
    undefined=$(words "$(llvm-nm-14 -u "$slice" | awk '{print $NF}')")
    for f in $required; do
        case " $flat " in
            *" $f "*) ;;
            *) fail "$arch: $f is not bound flat-namespace" ;;
        esac
        case " $undefined " in
            *" $f "*) ;;
            *) fail "$arch: $f is not undefined" ;;
        esac
    done
    client=$(words "$(printf '%s\n' $undefined | grep '^_mpv_' || true)")
    [ "$client" = "$(words "$(printf '%s\n' $flat | grep '^_mpv_' || true)")" ] ||
        fail "$arch: undefined client functions '$client', bound flat '$flat'"
    if [ -n "$linux" ] && [ "$client" != "$linux_client" ]; then
        fail "$arch: takes '$client' from the host, the Linux plug-in '$linux_client'"
    fi

    # Load commands: the system's libraries only, no search paths.
    commands=$(llvm-otool-14 -l "$slice")
    loads=$(echo "$commands" | awk '
        /cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ {d = 1; next}
        /cmd / {d = 0}
        d && $1 == "name" {print $2}')
    for l in $loads; do
        case $l in
            /usr/lib/libSystem.B.dylib | /usr/lib/libc++.1.dylib | /System/Library/*) ;;
            *) fail "$arch: loads $l" ;;
        esac
    done
    [ -n "$loads" ] || fail "$arch: loads no library at all, not even libSystem"
    if echo "$commands" | grep -q 'cmd LC_RPATH'; then
        fail "$arch: has a run-path search list"
    fi

    # Apple silicon maps no arm64 code without a valid signature; ld64.lld
    # signs arm64 links ad hoc, and nothing may change the slice afterwards.
    signature="unsigned"
    if [ "$arch" = arm64 ]; then
        signature=$(python3 "$(dirname "$0")/check_signature.py" "$slice" 2>&1) ||
            fail "$arch: ${signature#FAIL: }"
    fi

    # The lowest macOS version, from the build version or the older command.
    minos=$(echo "$commands" | awk '
        /cmd LC_BUILD_VERSION/ {b = 1; next}
        /cmd LC_VERSION_MIN_MACOSX/ {v = 1; next}
        /cmd / {b = 0; v = 0}
        b && $1 == "platform" {p = $2}
        b && $1 == "minos" {print p, $2}
        v && $1 == "version" {print "macos", $2}')
    [ "$minos" = "macos $min" ] || fail "$arch: lowest version recorded '$minos', expected 'macos $min'"

    echo "$arch: exports $trie; from the host: $client; loads $(words "$loads"); $minos; $signature"
done

if [ "$failures" -ne 0 ]; then
    echo "$lib: $failures problem(s)"
    exit 1
fi
echo "$lib: universal ($arches), inspected"
