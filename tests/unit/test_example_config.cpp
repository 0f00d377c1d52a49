// The example configuration that `make install` and every package ship: it
// reads without a single complaint and restates the defaults, and the keys
// it shows commented out read as well once a user turns them on.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "fake_host.h"
#include "plugin/plugin.h"

namespace
{

const char kExample[] = VANTREL_FIXTURES "/../../examples/mpv-vantrel-plugin.toml";

std::string read_example()
{
    std::ifstream in(kExample, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// read_plugin_conf on `path` from fresh globals: its result and the number of
// error lines it logged.
int read_conf(const std::string &path, int *errors)
{
    fake_host_reset();
    snprintf(plugin_opts.config_file, sizeof plugin_opts.config_file, "%s", path.c_str());
    int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
    *errors = 0;
    for (const syslog_line_t &line : syslog_lines)
        *errors += line.priority == LOG_ERR;
    return rc;
}

TEST(ExampleConfig, ReadsCleanlyAndRestatesTheDefaults)
{
    int errors = -1;
    ASSERT_EQ(read_conf(kExample, &errors), 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(memcmp(&plugin_cfg, &plugin_cfg_defaults, sizeof plugin_cfg), 0)
        << "the example must show the defaults";
}

TEST(ExampleConfig, CommentedKeysReadOnceTurnedOn)
{
    // "# key = value" lines become "key = value".
    std::string text = std::regex_replace(
        read_example(), std::regex("^# ([a-z_]+ = )", std::regex::multiline), "$1");
    ASSERT_NE(text, read_example()) << "no commented key found";
    char path[] = "/tmp/vantrel-example-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);

    int errors = -1;
    int rc = read_conf(path, &errors);
    unlink(path);
    ASSERT_EQ(rc, 1) << text;
    EXPECT_EQ(errors, 0) << text;
    EXPECT_EQ(plugin_cfg.extra_target_count, 2) << text;
}

} // namespace
