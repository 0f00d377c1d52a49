// Explicit transport in, under /mpv/, with the real player: each command
// through liblo's oscsend, its effect read back over mpv's JSON IPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Listening, and the file loaded and settled: a seek that meets the file's
// first playback restart counts as that restart, not as a seek.
bool ready(Mpv &mpv, const Stage &stage)
{
    bool up =
        mpv.output().wait_for("OSC Server started on port " + std::to_string(stage.in_port), 20) &&
        mpv.output().wait_for("Media file loaded in MPV", 20) && stage.out.port() > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return up;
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
    EXPECT_TRUE(wait_position(mpv, 5.9, 20)) << mpv.output().text();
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

namespace
{

// A peer with its own port that asks for the status and reads the answer.
class StatusPeer
{
  public:
    StatusPeer() : server_(lo_server_new(nullptr, nullptr))
    {
        lo_server_add_method(server_, "/mpv/status", nullptr, on_status, this);
    }
    ~StatusPeer()
    {
        lo_server_free(server_);
    }
    int port() const
    {
        return lo_server_get_port(server_);
    }
    StatusPeer(const StatusPeer &) = delete;
    StatusPeer &operator=(const StatusPeer &) = delete;

    struct Answer {
        bool came = false;
        std::string types, file, id;
        float position = 0;
        int index = 0;
        int from_port = 0;
    };
    Answer ask(int port)
    {
        answer_ = Answer();
        lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
        lo_send_from(to, server_, LO_TT_IMMEDIATE, "/mpv/status", "");
        lo_address_free(to);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!answer_.came && Clock::now() < deadline)
            lo_server_recv_noblock(server_, 100);
        return answer_;
    }

  private:
    static int on_status(const char *, const char *types, lo_arg **argv, int argc, lo_message msg,
                         void *user_data)
    {
        Answer &a = static_cast<StatusPeer *>(user_data)->answer_;
        a.came = true;
        a.types = types;
        a.from_port = std::atoi(lo_address_get_port(lo_message_get_source(msg)));
        if (a.types.size() == 5 && argc == 5) {
            a.file = reinterpret_cast<const char *>(argv[0]);
            // liblo aligns arguments to 4 bytes, lo_arg to 8: no member access.
            memcpy(&a.position, argv[1], sizeof a.position);
            memcpy(&a.index, argv[3], sizeof a.index);
            a.id = reinterpret_cast<const char *>(argv[4]);
        }
        return 0;
    }
    lo_server server_;
    Answer answer_;
};

TEST(StatusOut, AnswersTheSendersOwnPort)
{
    Stage stage("00:00:05,/cue/five\n00:00:07,/cue/seven\n");
    Mpv mpv({{stage.show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    StatusPeer peer;
    struct Step {
        double seek; // -1: stay
        const char *types;
        double position;
        int index;
        const char *id;
    };
    const Step steps[] = {
        {-1, "sfTis", 0, 0, "1"},
        {6, "sfTis", 6, 1, "2"},
        {9, "sfTis", 9, -1, ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.seek);
        if (step.seek >= 0) {
            // A seek that meets the file's first restart counts as that
            // restart; the player settles first.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            mpv.command("[\"seek\", " + std::to_string(step.seek) + ", \"absolute\", \"exact\"]");
            ASSERT_TRUE(wait_position(mpv, step.seek, 20));
            // The re-seek of the cue list follows the seek's restart.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        StatusPeer::Answer a = peer.ask(stage.in_port);
        // The list is read after the file loads: until then no cue is next.
        for (int tries = 0; step.seek < 0 && a.index == -1 && tries < 50; tries++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            a = peer.ask(stage.in_port);
        }
        ASSERT_TRUE(a.came) << mpv.output().text();
        EXPECT_EQ(a.types, step.types);
        EXPECT_EQ(a.file, "show.mkv");
        EXPECT_NEAR(a.position, step.position, 0.05);
        EXPECT_EQ(a.index, step.index);
        EXPECT_EQ(a.id, step.id);
        EXPECT_EQ(a.from_port, stage.in_port);
    }
    mpv.command("[\"set_property\", \"pause\", false]");
    StatusPeer::Answer playing = peer.ask(stage.in_port);
    EXPECT_EQ(playing.types, "sfFis");
    EXPECT_TRUE(mpv.output().wait_for(
        kOscIn + "/mpv/status': answered 127.0.0.1:" + std::to_string(peer.port()), 10, 4))
        << mpv.output().text();
    // Nothing of this goes to the output target.
    for (const std::string &p : stage.out.paths())
        EXPECT_NE(p, "/mpv/status");
    EXPECT_EQ(mpv.quit(), 0);
}

} // namespace

namespace
{

std::vector<Clock::time_point> arrivals(OscReceiver &out, const std::string &path)
{
    std::vector<Clock::time_point> at;
    for (const OscMessage &m : out.messages())
        if (m.path == path)
            at.push_back(m.at);
    return at;
}

TEST(PositionStream, AtItsIntervalWhilePlayingAndOnceOnPauseAndSeek)
{
    Stage stage("", 20);
    write_file(stage.home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               "[osc_out]\nhost = \"127.0.0.1\"\nport = " + std::to_string(stage.out.port()) +
                   "\nposition_interval_ms = 100\n[osc_in]\nport = " +
                   std::to_string(stage.in_port) + "\n");
    Mpv mpv({{stage.show}, {}, stage.home.path()});
    ASSERT_TRUE(ready(mpv, stage)) << mpv.output().text();
    ASSERT_TRUE(stage.out.wait_for("/mpv/time", 20, 10)) << mpv.output().text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<Clock::time_point> at = arrivals(stage.out, "/mpv/time");
    ASSERT_GE(at.size(), 20u);
    std::vector<double> gaps;
    for (size_t i = 1; i < at.size(); i++)
        gaps.push_back(Seconds(at[i] - at[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    // Loosely: the median gap is the interval.
    EXPECT_NEAR(gaps[gaps.size() / 2], 0.1, 0.04);
    for (const OscMessage &m : stage.out.messages()) {
        if (m.path == "/mpv/time") {
            EXPECT_EQ(m.types, "f");
        }
    }

    // Paused: one message, then silence; a seek while paused: one more.
    mpv.command("[\"set_property\", \"pause\", true]");
    ASSERT_TRUE(stage.out.wait_for("/mpv/pause", 20, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t paused = arrivals(stage.out, "/mpv/time").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(arrivals(stage.out, "/mpv/time").size(), paused);
    mpv.command("[\"seek\", 1, \"absolute\"]");
    EXPECT_TRUE(stage.out.wait_for("/mpv/time", 20, static_cast<int>(paused) + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(arrivals(stage.out, "/mpv/time").size(), paused + 1);
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(PositionStream, SilentByDefault)
{
    Stage stage("", 4);
    Mpv mpv({{stage.show}, {}, stage.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    EXPECT_TRUE(stage.out.wait_for("/mpv/end", 10));
    EXPECT_TRUE(arrivals(stage.out, "/mpv/time").empty());
}

} // namespace
