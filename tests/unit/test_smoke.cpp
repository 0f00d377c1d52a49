#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.h"
#include "plugin/plugin.h"

namespace
{

// The globals as the process has them before any test resets them: what
// the plug-in really starts from when mpv loads it.
struct LoadTime {
    plugin_conf_t cfg;
    plugin_opts_t opts;
    bool no_mpv, no_osc_out, no_osc_server, no_cues, not_running;
    int32_t next_cue, cue_count;
} load_time;

class LoadTimeSnapshot : public testing::Environment
{
  public:
    void SetUp() override
    {
        memcpy(&load_time.cfg, &plugin_cfg, sizeof plugin_cfg);
        memcpy(&load_time.opts, &plugin_opts, sizeof plugin_opts);
        load_time.no_mpv = state.mpv == nullptr;
        load_time.no_osc_out = state.osc_out == nullptr;
        load_time.no_osc_server = state.osc_server == nullptr;
        load_time.no_cues =
            state.cues.data == nullptr && state.cues.count == 0 && state.cues.capacity == 0;
        load_time.not_running = !state.running;
        load_time.next_cue = state.next_cue;
        load_time.cue_count = state.cue_count;
    }
};

testing::Environment *const snapshot = testing::AddGlobalTestEnvironment(new LoadTimeSnapshot);

// The defaults as a user reads them in the documentation.
void expect_documented_defaults(const plugin_conf_t &cfg)
{
    EXPECT_EQ(cfg.log_targets, 3);
    EXPECT_EQ(cfg.osc_out_port, 9001);
    EXPECT_STREQ(cfg.osc_out_host, "127.0.0.1");
    EXPECT_EQ(cfg.osc_in_port, 9002);
    EXPECT_STREQ(cfg.addr_pause, "/mpv/pause");
    EXPECT_STREQ(cfg.addr_unpause, "/mpv/unpause");
    EXPECT_STREQ(cfg.addr_start, "/mpv/start");
    EXPECT_STREQ(cfg.addr_end, "/mpv/end");
}

TEST(LoadTime, GlobalsHoldTheDefaultsAndAnEmptyState)
{
    {
        SCOPED_TRACE("plugin_cfg at load");
        expect_documented_defaults(load_time.cfg);
    }
    EXPECT_EQ(load_time.opts.config_file[0], '\0');
    EXPECT_TRUE(load_time.no_mpv);
    EXPECT_TRUE(load_time.no_osc_out);
    EXPECT_TRUE(load_time.no_osc_server);
    EXPECT_TRUE(load_time.no_cues);
    EXPECT_TRUE(load_time.not_running);
    EXPECT_EQ(load_time.next_cue, 0);
    EXPECT_EQ(load_time.cue_count, 0);
}

// The fake host's reset must give the tests that same start.
TEST(LoadTime, ResetGivesTheSameDefaults)
{
    fake_host_reset();
    SCOPED_TRACE("plugin_cfg after a reset");
    expect_documented_defaults(plugin_cfg);
    EXPECT_EQ(plugin_opts.config_file[0], '\0');
    EXPECT_EQ(state.next_cue, 0);
}

} // namespace
