// The configuration reader on any file contents, up to a few megabytes, so
// that the size cap and deep nesting are within reach. A file is either
// taken or refused; refused, every setting keeps its default.
#include "fuzz_support.h"
#include "plugin/plugin.h"
#include "utils/text.h"

static FuzzScratch scratch;

static bool terminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != NULL;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Standard output only; libFuzzer's -close_fd_mask discards it.
    plugin_cfg.log_targets = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string file = scratch.path("mpv-vantrel-plugin.toml");
    scratch.write(file, data, size);
    plugin_opts_t opts;
    memset(&opts, 0, sizeof opts);
    text_copy(opts.config_file, sizeof opts.config_file, file.c_str());
    plugin_conf_t cfg = plugin_cfg_defaults;

    int rc = read_plugin_conf(&cfg, &opts);
    FUZZ_CHECK(rc == 1 || rc == -1, "read_plugin_conf returned %d", rc);
    if (rc == -1)
        FUZZ_CHECK(memcmp(&cfg, &plugin_cfg_defaults, sizeof cfg) == 0,
                   "a refused file changed the settings");
    FUZZ_CHECK(terminated(cfg.osc_out_host, sizeof cfg.osc_out_host), "host");
    FUZZ_CHECK(cfg.log_targets == plugin_cfg_defaults.log_targets, "log targets");
    return 0;
}
