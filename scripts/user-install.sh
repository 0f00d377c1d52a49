#!/bin/sh
# Installs the built plug-in for one user, and takes it away again.
#
#   user-install.sh install BUILD_DIR    (make install)
#   user-install.sh uninstall            (make uninstall)
#
# MPV_CONFIG_DIR (default $HOME/.config/mpv) receives scripts/ and
# script-opts/; PREFIX (default $HOME/.local) receives bin/, share/man/ and
# the list of what was installed, share/mpv-vantrel/installed.txt. Uninstall
# removes exactly the files on that list that are still as installed, and the
# folders that install created once they are empty.
set -eu

MPV_CONFIG_DIR=${MPV_CONFIG_DIR:-${HOME:?HOME is not set}/.config/mpv}
PREFIX=${PREFIX:-$HOME/.local}
MANIFEST_DIR=$PREFIX/share/mpv-vantrel
MANIFEST=$MANIFEST_DIR/installed.txt
NEW_MANIFEST=""

say() { printf '%s\n' "$*"; }
fail() { printf 'mpv-vantrel: %s\n' "$*" >&2; exit 1; }

checksum() { sha256sum "$1" | cut -d' ' -f1; }

# Records one line of the new list: KIND SUM PATH (the path last, so that it
# may hold spaces).
record() { printf '%s %s %s\n' "$1" "$2" "$3" >>"$NEW_MANIFEST"; }

# mkdir -p that records each folder it creates, parents first.
make_dir() {
    [ -d "$1" ] && return 0
    make_dir "$(dirname "$1")"
    mkdir "$1"
    record dir - "$1"
}

# Copies beside the target and renames, so that a player running from the old
# file keeps a whole one.
put_file() { # KIND SOURCE TARGET MODE
    make_dir "$(dirname "$3")"
    cp "$2" "$3.vantrel-new"
    chmod "$4" "$3.vantrel-new"
    mv -f "$3.vantrel-new" "$3"
    record "$1" "$(checksum "$3")" "$3"
    say "installed $3"
}

listed() { # PATH: is it on the new list?
    cut -d' ' -f3- "$NEW_MANIFEST" | grep -Fqx -- "$1"
}

do_install() {
    build=${1:?build folder}
    list=$build/install-files.txt
    [ -f "$list" ] || fail "$list is missing: configure and build first (make install does both)"
    plugin=$(sed -n 's/^plugin=//p' "$list")
    checker=$(sed -n 's/^checker=//p' "$list")
    manpage=$(sed -n 's/^manpage=//p' "$list")
    example=$(sed -n 's/^example=//p' "$list")
    [ -f "$plugin" ] || fail "the plug-in $plugin is not built"
    case "$MPV_CONFIG_DIR$PREFIX" in *"
"*) fail "folder names with a line break are not supported" ;; esac

    NEW_MANIFEST=$(mktemp)
    trap 'rm -f "$NEW_MANIFEST"' EXIT
    # A second install keeps the first one's record of the folders and files
    # it created, so that uninstall still takes those away.
    if [ -f "$MANIFEST" ]; then
        while read -r kind sum path; do
            if [ "$kind" = dir ] || [ -e "$path" ]; then
                record "$kind" "$sum" "$path"
            fi
        done <"$MANIFEST"
    fi

    put_file file "$plugin" "$MPV_CONFIG_DIR/scripts/mpv-vantrel-plugin.so" 0755
    if [ -n "$checker" ] && [ -f "$checker" ]; then
        put_file file "$checker" "$PREFIX/bin/vantrel-cues" 0755
    fi
    if [ -n "$manpage" ] && [ -f "$manpage" ]; then
        put_file file "$manpage" "$PREFIX/share/man/man1/vantrel-cues.1" 0644
    fi
    config=$MPV_CONFIG_DIR/script-opts/mpv-vantrel-plugin.toml
    if [ -e "$config" ] || [ -L "$config" ]; then
        say "kept $config (not overwritten)"
    else
        put_file file "$example" "$config" 0644
    fi

    make_dir "$MANIFEST_DIR"
    # One line a path: the newest record of each.
    tac "$NEW_MANIFEST" | awk '{ p = $0; sub(/^[^ ]* [^ ]* /, "", p); if (!(p in seen)) { seen[p] = 1; print } }' |
        tac >"$MANIFEST.vantrel-new"
    mv -f "$MANIFEST.vantrel-new" "$MANIFEST"
    say "list of installed files: $MANIFEST"
    case ":${PATH:-}:" in
    *":$PREFIX/bin:"*) ;;
    *) [ -n "$checker" ] && say "note: $PREFIX/bin is not on your PATH" ;;
    esac
    return 0
}

do_uninstall() {
    if [ ! -f "$MANIFEST" ]; then
        say "nothing to uninstall: no $MANIFEST"
        return 0
    fi
    # Files first, then the folders, deepest first.
    while read -r kind sum path; do
        [ "$kind" = file ] || continue
        if [ ! -e "$path" ] && [ ! -L "$path" ]; then
            continue
        elif [ -f "$path" ] && [ ! -L "$path" ] && [ "$(checksum "$path")" = "$sum" ]; then
            rm -f "$path"
            say "removed $path"
        else
            say "kept $path (changed since it was installed)"
        fi
    done <"$MANIFEST"
    dirs=$(grep '^dir ' "$MANIFEST" | cut -d' ' -f3- | tac)
    rm -f "$MANIFEST"
    printf '%s\n' "$dirs" | while IFS= read -r dir; do
        # Only when empty: anything of the user's in it stays, and so does it.
        if [ -n "$dir" ]; then
            rmdir "$dir" 2>/dev/null || true
        fi
    done
    say "mpv-vantrel uninstalled"
    return 0
}

case "${1:-}" in
install) shift; do_install "$@" ;;
uninstall) do_uninstall ;;
*) fail "usage: $0 install BUILD_DIR | uninstall" ;;
esac
