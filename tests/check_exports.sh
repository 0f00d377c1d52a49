#!/bin/sh
# Fails when the plug-in exports anything but mpv_open_cplugin, or links libmpv.
set -eu
lib="$1"
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exports" != "mpv_open_cplugin" ]; then
    echo "unexpected exports in $lib:"
    echo "$exports"
    exit 1
fi
if readelf -d "$lib" | grep NEEDED | grep -q libmpv; then
    echo "$lib links libmpv; the client functions must come from the host"
    exit 1
fi
# The client functions stay undefined, for the player to provide.
nm -D --undefined-only "$lib" | grep -q " mpv_wait_event" || {
    echo "$lib does not take mpv_wait_event from the host"
    exit 1
}
echo "exports ok: $exports"
