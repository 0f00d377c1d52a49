// Explicit transport in, under /mpv/, with the real player: each command
// through liblo's oscsend, its effect read back over mpv's JSON IPC.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

const std::string kOscIn = "\u2192 OSC IN: '";

// A player's HOME whose settings point its output at `out` and its input at
// a port of its own, and a clip there with a cue list beside it.
struct Stage {
    TempDir home;
    OscReceiver out;
    int in_port = free_udp_port();
    std::string show = home.file("show.mkv");
    explicit Stage(const std::string &cues, double seconds = 10)
    {
        write_default_config(home.path(), out.port(), in_port);
        copy_file(make_clip({seconds, 25, true}), show);
        write_file(show + ".csv", cues);
    }
};

bool ready(Mpv &mpv, const Stage &stage)
{
    return mpv.output().wait_for("OSC Server started on port " + std::to_string(stage.in_port),
                                 20) &&
           mpv.output().wait_for("Media file loaded in MPV", 20) && stage.out.port() > 0;
}

// One message through liblo's own sender: the address, then oscsend's
// type letters and values.
void oscsend(int port, const std::vector<std::string> &message)
{
    std::vector<std::string> argv = {"oscsend", "127.0.0.1", std::to_string(port)};
    argv.insert(argv.end(), message.begin(), message.end());
    Process sender(argv, {});
    EXPECT_EQ(sender.wait_exit(10), 0) << sender.output().text();
}

bool wait_position(Mpv &mpv, double target, double timeout_s)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    while (Clock::now() < deadline) {
        if (std::fabs(mpv.get_double("time-pos") - target) < 0.05)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Each command's log line follows it; waiting for the n-th line means it
// was handled.
struct Commander {
    Mpv &mpv;
    int port;
    int lines = 0;
    void send(const std::vector<std::string> &message)
    {
        oscsend(port, message);
        lines++;
        ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/mpv/", 20, lines)) << mpv.output().text();
    }
};

TEST(TransportIn, EachCommandActsAndRepeatsSettle)
{
    Stage stage("00:00:05,/cue/five\n");
    Mpv mpv({{stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    ASSERT_TRUE(stage.out.wait_for("/mpv/pause", 20));
    Commander c{mpv, stage.in_port};

    c.send({"/mpv/seek", "f", "3.5"});
    EXPECT_TRUE(wait_position(mpv, 3.5, 20)) << mpv.output().text();
    c.send({"/mpv/seek", "s", "00:00:02.250"});
    EXPECT_TRUE(wait_position(mpv, 2.25, 20)) << mpv.output().text();
    c.send({"/mpv/seek", "i", "4"});
    EXPECT_TRUE(wait_position(mpv, 4, 20)) << mpv.output().text();

    // Set, never toggle: twice is the same as once, and the output reports
    // the change once.
    c.send({"/mpv/play"});
    EXPECT_TRUE(mpv.wait_property("pause", "false", 20));
    c.send({"/mpv/play"});
    EXPECT_TRUE(stage.out.wait_for("/mpv/unpause", 20));
    c.send({"/mpv/pause"});
    c.send({"/mpv/pause"});
    EXPECT_TRUE(mpv.wait_property("pause", "true", 20));
    EXPECT_TRUE(stage.out.wait_for("/mpv/pause", 20, 2)); // the first at start-up

    c.send({"/mpv/stop"});
    EXPECT_TRUE(wait_position(mpv, 0, 20)) << mpv.output().text();
    EXPECT_EQ(mpv.get_property("pause"), "true");

    stage.out.wait_quiet(0.3, 5);
    std::vector<std::string> paths = stage.out.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mpv/unpause"), 1) << mpv.output().text();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mpv/pause"), 2) << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOscIn + "/mpv/seek': go to 3.500 s"), 1) << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOscIn + "/mpv/stop': pause and go to the start"), 1);
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(TransportIn, WrongTypesAndUnknownIdsChangeNothing)
{
    Stage stage("00:00:05,/cue/five\n");
    Mpv mpv({{stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    Commander c{mpv, stage.in_port};
    c.send({"/mpv/seek", "f", "1.5"});
    ASSERT_TRUE(wait_position(mpv, 1.5, 20));

    const std::vector<std::vector<std::string>> refused = {
        {"/mpv/seek", "T"},
        {"/mpv/seek"},
        {"/mpv/seek", "ff", "1", "2"},
        {"/mpv/seek", "s", "two seconds"},
        {"/mpv/seek", "f", "-1"},
        {"/mpv/seek", "f", "nan"},
        {"/mpv/play", "i", "1"},
        {"/mpv/pause", "s", "yes"},
        {"/mpv/playlist", "s", "1"},
        {"/mpv/playlist", "i", "-1"},
        {"/mpv/goto", "i", "1"},
        {"/mpv/goto", "s", "99"},
        {"/mpv/goto", "s", "10000000"},
        {"/mpv/reload", "i", "1"},
    };
    for (const std::vector<std::string> &message : refused) {
        SCOPED_TRACE(message[0] + (message.size() > 1 ? " " + message[1] : ""));
        c.send(message);
        EXPECT_TRUE(mpv.output().wait_for(" ignored: ", 20, c.lines - 1)) << mpv.output().text();
    }
    // A command that does act, sent last, shows that all before it were read.
    c.send({"/mpv/seek", "f", "1.5"});
    EXPECT_EQ(mpv.output().count("' ignored: "), static_cast<int>(refused.size()))
        << mpv.output().text();
    EXPECT_NEAR(mpv.get_double("time-pos"), 1.5, 0.05);
    EXPECT_EQ(mpv.get_property("pause"), "true");
    EXPECT_EQ(mpv.get_property("playlist-pos"), "0");
    EXPECT_EQ(mpv.output().count("no cue with id '99'"), 1) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(TransportIn, GotoLandsBeforeTheCueSoThatItFires)
{
    Stage stage("00:00:01,/cue/one\n00:00:06,/cue/six\n00:00:08,/cue/eight\n");
    Mpv mpv({{stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    Commander c{mpv, stage.in_port};
    // Plain lists number their cues by line.
    c.send({"/mpv/goto", "s", "2"});
    EXPECT_TRUE(wait_position(mpv, 6, 20)) << mpv.output().text();
    EXPECT_LT(mpv.get_double("time-pos"), 6.0);
    c.send({"/mpv/play"});
    EXPECT_TRUE(stage.out.wait_for("/cue/eight", 20)) << mpv.output().text();
    std::vector<std::string> cues;
    for (const std::string &p : stage.out.paths())
        if (p.rfind("/cue/", 0) == 0)
            cues.push_back(p);
    EXPECT_EQ(cues, (std::vector<std::string>{"/cue/six", "/cue/eight"})) << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOscIn + "/mpv/goto': cue 2 at 6.000 s"), 1);
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(TransportIn, ReloadReadsTheListAgain)
{
    Stage stage("00:00:01,/cue/old\n");
    Mpv mpv({{stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    Commander c{mpv, stage.in_port};
    c.send({"/mpv/seek", "f", "0.5"});
    ASSERT_TRUE(wait_position(mpv, 0.5, 20));
    write_file(stage.show + ".csv", "00:00:00.200,/cue/passed\n00:00:01.500,/cue/new\n");
    c.send({"/mpv/reload"});
    ASSERT_TRUE(mpv.output().wait_for("Attempting to read timecode CSV", 20, 2))
        << mpv.output().text();
    c.send({"/mpv/play"});
    EXPECT_TRUE(stage.out.wait_for("/cue/new", 20)) << mpv.output().text();
    for (const std::string &p : stage.out.paths()) {
        EXPECT_NE(p, "/cue/old");
        EXPECT_NE(p, "/cue/passed");
    }
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(TransportIn, PlaylistPlaysTheEntryGiven)
{
    Stage stage("");
    Mpv mpv({{stage.show, stage.show, stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    Commander c{mpv, stage.in_port};
    c.send({"/mpv/playlist", "i", "2"});
    EXPECT_TRUE(mpv.wait_property("playlist-pos", "2", 20)) << mpv.output().text();
    c.send({"/mpv/playlist", "i", "0"});
    EXPECT_TRUE(mpv.wait_property("playlist-pos", "0", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
}

// A pattern never reaches the /mpv/ commands: "/*" runs the three specified
// methods only, "/mpv/*" nothing.
TEST(TransportIn, PatternsReachOnlyTheThree)
{
    Stage stage("");
    Mpv mpv({{stage.show, stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    oscsend(stage.in_port, {"/mpv/*"});
    oscsend(stage.in_port, {"/*"});
    ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/playlist_prev'", 20)) << mpv.output().text();
    oscsend(stage.in_port, {"/mpv/stop"});
    ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/mpv/stop'", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOscIn), 4) << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOscIn + "/mpv/"), 1) << mpv.output().text();
    std::string text = mpv.output().text();
    EXPECT_LT(text.find(kOscIn + "/pause'"), text.find(kOscIn + "/playlist_next'"));
    EXPECT_LT(text.find(kOscIn + "/playlist_next'"), text.find(kOscIn + "/playlist_prev'"));
    EXPECT_EQ(mpv.quit(), 0);
}

} // namespace
