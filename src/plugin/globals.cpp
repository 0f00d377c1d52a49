#include "plugin/plugin.h"

// Static storage, all zero at load: the plug-in starts from a clean state.
plugin_state_t state;

const plugin_conf_t plugin_cfg_defaults = {
    3, 9001, "127.0.0.1", 9002, "/mpv/pause", "/mpv/unpause", "/mpv/start", "/mpv/end", 0, 0, {}, {}, "", -1, {},
};

plugin_conf_t plugin_cfg = plugin_cfg_defaults;
plugin_opts_t plugin_opts;
