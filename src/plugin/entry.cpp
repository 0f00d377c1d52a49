// The plug-in's one exported symbol. mpv calls it on a thread of its own and
// the plug-in lives until it returns.
#include "plugin/mpv_api.h"
#include "plugin/plugin.h"

extern "C" VT_PLUGIN_EXPORT int mpv_open_cplugin(mpv_handle *handle)
{
    try {
        return plugin_run(handle);
    } catch (...) {
        // Nothing may unwind into the player.
        return -1;
    }
}
