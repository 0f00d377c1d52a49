#include <gtest/gtest.h>

#include "fake_host.h"
#include "plugin/plugin.h"

TEST(FakeHost, ResetGivesLoadTimeDefaults)
{
    fake_host_reset();
    EXPECT_EQ(plugin_cfg.osc_out_port, 9001);
    EXPECT_STREQ(plugin_cfg.osc_out_host, "127.0.0.1");
    EXPECT_EQ(plugin_cfg.osc_in_port, 9002);
    EXPECT_EQ(plugin_cfg.log_targets, 3);
    EXPECT_EQ(state.next_cue, 0);
    EXPECT_EQ(plugin_opts.config_file[0], '\0');
}
