// The plug-in's life inside the real player: start-up, file load, shutdown.
#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

struct Player {
    TempDir home;
    int out_port = free_udp_port();
    int in_port = free_udp_port();
    Player() { write_default_config(home.path(), out_port, in_port); }
};

TEST(Spine, LoadsLogsFileLoadAndShutsDownCleanly)
{
    Player p;
    std::string clip = make_clip({});
    Mpv mpv({{clip}, {"--pause"}, p.home.path()});
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV, trying to load time code list", 20))
        << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
    std::vector<std::string> lines = mpv.output().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[mpv-vantrel] Plugin 'mpv-vantrel' loaded. Build 241220");
    EXPECT_EQ(mpv.output().count("[mpv-vantrel] mpv-vantrel graceful shutdown"), 1)
        << mpv.output().text();
}

TEST(Spine, IdlePlayerWithoutFileShutsDownCleanly)
{
    Player p;
    Mpv mpv({{}, {}, p.home.path()});
    ASSERT_TRUE(mpv.output().wait_for("OSC Server started on port", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
    std::string out = mpv.output().text();
    EXPECT_NE(out.find("CSV loading cancelled. Reason: can't get `path` prop."), std::string::npos)
        << out;
    EXPECT_NE(out.find("mpv-vantrel graceful shutdown"), std::string::npos) << out;
}

TEST(Spine, PlaysToTheEndAndExits)
{
    Player p;
    std::string clip = make_clip({2, 25, true});
    Mpv mpv({{clip}, {}, p.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

} // namespace

namespace {

TEST(Spine, LoadsFromTheUsersScriptsFolder)
{
    Player p;
    std::string scripts = p.home.path() + "/.config/mpv/scripts";
    write_file(scripts + "/.keep", "");
    copy_file(plugin_path(), scripts + "/mpv-vantrel-plugin.so");
    MpvOptions options{{make_clip({})}, {"--pause"}, p.home.path()};
    options.with_plugin = false;
    options.no_config = false;
    Mpv mpv(options);
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
    EXPECT_EQ(mpv.output().count("Plugin 'mpv-vantrel' loaded. Build 241220"), 1);
}

TEST(Spine, MissingClipIsReportedByMpvAndThePluginShutsDown)
{
    Player p;
    Mpv mpv({{p.home.file("no-such-clip.mkv")}, {}, p.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 2) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1) << mpv.output().text();
}

} // namespace
