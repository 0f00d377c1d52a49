// An output host given by name: looked up away from the cues, so that a name
// server that does not answer costs only the messages to that host. The
// resolver is a preloaded stand-in (tests/support/stall_dns.cpp): no network.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

using Paths = std::vector<std::string>;

const std::string kFailed = "Error: Failed to send OSC message: ";

// What follows `marker` on each line that holds it.
Paths after_marker(OutputLog &log, const std::string &marker)
{
    Paths out;
    for (const std::string &line : log.lines()) {
        size_t at = line.find(marker);
        if (at != std::string::npos)
            out.push_back(line.substr(at + marker.size()));
    }
    return out;
}

bool has(const Paths &paths, const std::string &path)
{
    for (const std::string &p : paths)
        if (p == path)
            return true;
    return false;
}

// HOME with settings for `host`, and a clip with its cue list beside it.
struct Stage {
    TempDir home;
    std::string show;
    Stage(const std::string &host, int out_port, double seconds, const std::string &cues)
    {
        write_file(home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
                   "[osc_out]\nhost = \"" + host + "\"\nport = " + std::to_string(out_port) +
                       "\n[osc_in]\nport = " + std::to_string(free_udp_port()) + "\n");
        show = home.file("show.mkv");
        copy_file(make_clip({seconds, 25, true}), show);
        write_file(show + ".csv", cues);
    }
    MpvOptions options() const
    {
        return {{show}, {}, home.path(), true, true, {"LD_PRELOAD=" VANTREL_STALL_DNS}};
    }
};

// Before, each send looked the name up again and waited about 10 s for it: a
// 4 s clip took 30 s to quit and none of its cues fired in time.
TEST(OutputHost, ResolverThatNeverAnswersStallsNothing)
{
    Stage stage("never-answers.invalid", free_udp_port(), 4,
                "00:00:01,/cue/one\n00:00:02,/cue/two\n00:00:03,/cue/three\n");
    Clock::time_point start = Clock::now();
    Mpv mpv(stage.options());
    // The clip plays to its end and the player quits; a bound far above 4 s
    // that a stalled send of 10 s or more per message cannot meet.
    EXPECT_EQ(mpv.wait_exit(25), 0) << mpv.output().text();
    EXPECT_LT(Seconds(Clock::now() - start).count(), 12.0) << mpv.output().text();

    Paths failed = after_marker(mpv.output(), kFailed);
    for (const char *path : {"/mpv/start", "/cue/one", "/cue/two", "/cue/three", "/mpv/end"})
        EXPECT_TRUE(has(failed, path)) << path << "\n" << mpv.output().text();
    EXPECT_EQ(after_marker(mpv.output(), "\u25CD Trigger point [").size(), 3u)
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count("skipped"), 0) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Looking up OSC output host never-answers.invalid"), 1)
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

// Quitting while the look-up hangs does not wait for it.
TEST(OutputHost, QuitDoesNotWaitForTheResolver)
{
    Stage stage("never-answers.invalid", free_udp_port(), 30, "00:00:20,/cue/late\n");
    Mpv mpv(stage.options());
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20)) << mpv.output().text();
    Clock::time_point asked = Clock::now();
    EXPECT_EQ(mpv.quit(10), 0) << mpv.output().text();
    EXPECT_LT(Seconds(Clock::now() - asked).count(), 5.0);
}

// A name that fails at first is looked up again; once it resolves, the
// messages go out, and each one before that is logged as not sent.
TEST(OutputHost, NameFoundOnALaterTryGetsTheLaterCues)
{
    OscReceiver out;
    Stage stage("answers-on-second-try.invalid", out.port(), 8,
                "00:00:00.300,/cue/early\n00:00:06,/cue/six\n00:00:06.500,/cue/six-and-a-half\n");
    Mpv mpv(stage.options());
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10)) << mpv.output().text();

    Paths failed = after_marker(mpv.output(), kFailed);
    EXPECT_TRUE(has(failed, "/mpv/start")) << mpv.output().text();
    EXPECT_TRUE(has(failed, "/cue/early")) << mpv.output().text();
    Paths got = out.paths();
    EXPECT_EQ(got, (Paths{"/cue/six", "/cue/six-and-a-half", "/mpv/end"})) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Cannot resolve OSC output host answers-on-second-try.invalid"), 1)
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count("OSC output host answers-on-second-try.invalid resolved to "
                                 "127.0.0.1"),
              1)
        << mpv.output().text();
}

} // namespace

namespace
{

std::string settings_with_targets(int out_port, const std::vector<std::string> &targets)
{
    std::string list;
    for (const std::string &t : targets)
        list += (list.empty() ? "\"" : ", \"") + t + "\"";
    return "[osc_out]\nhost = \"127.0.0.1\"\nport = " + std::to_string(out_port) + "\ntargets = [" +
           list + "]\n[osc_in]\nport = " + std::to_string(free_udp_port()) + "\n";
}

const char kShowCues[] = "00:00:00.500,/cue/one\n00:00:01,/cue/two\n00:00:01.500,/cue/three\n";
// The first "/mpv/unpause" (the initial pause value) may come before or after
// "/mpv/start"; it is counted apart.
const Paths kShowOut = {"/mpv/start", "/cue/one", "/cue/two", "/cue/three", "/mpv/end"};

Paths without_unpause(const Paths &paths)
{
    Paths kept;
    for (const std::string &p : paths)
        if (p != "/mpv/unpause")
            kept.push_back(p);
    return kept;
}

int unpauses(const Paths &paths)
{
    return static_cast<int>(std::count(paths.begin(), paths.end(), "/mpv/unpause"));
}

TEST(Targets, EveryTargetGetsEveryMessageInOrder)
{
    TempDir home;
    OscReceiver first, second, third;
    write_file(home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               settings_with_targets(first.port(), {"127.0.0.1:" + std::to_string(second.port()),
                                                    "localhost:" + std::to_string(third.port())}));
    std::string show = home.file("show.mkv");
    copy_file(make_clip({2, 25, true}), show);
    write_file(show + ".csv", kShowCues);
    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    for (OscReceiver *r : {&first, &second, &third}) {
        EXPECT_TRUE(r->wait_for("/mpv/end", 10)) << mpv.output().text();
        EXPECT_EQ(without_unpause(r->paths()), kShowOut) << mpv.output().text();
        EXPECT_EQ(unpauses(r->paths()), 1);
    }
    // The log keeps one line per message, naming the first target.
    EXPECT_EQ(mpv.output().count("\u2190 OSC message out to 127.0.0.1:" +
                                 std::to_string(first.port()) + ": /cue/two"),
              1);
    EXPECT_EQ(mpv.output().count("OSC target"), 0) << mpv.output().text();
}

// A target nobody listens at, and one whose name never resolves, cost the
// working target nothing: all its cues, in order, none skipped.
TEST(Targets, DeadTargetsLeaveTheOthersAlone)
{
    TempDir home;
    OscReceiver first;
    int closed = free_udp_port();
    write_file(home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               settings_with_targets(first.port(), {"127.0.0.1:" + std::to_string(closed),
                                                    "never-answers.invalid:9"}));
    std::string show = home.file("show.mkv");
    copy_file(make_clip({2, 25, true}), show);
    write_file(show + ".csv", kShowCues);
    Clock::time_point start = Clock::now();
    Mpv mpv({{show}, {}, home.path(), true, true, {"LD_PRELOAD=" VANTREL_STALL_DNS}});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    EXPECT_LT(Seconds(Clock::now() - start).count(), 12.0);
    EXPECT_TRUE(first.wait_for("/mpv/end", 10)) << mpv.output().text();
    EXPECT_EQ(without_unpause(first.paths()), kShowOut) << mpv.output().text();
    EXPECT_EQ(unpauses(first.paths()), 1);
    EXPECT_EQ(mpv.output().count("skipped"), 0) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Error: OSC target never-answers.invalid:9 fails, first with "), 1)
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Error: Failed to send OSC message"), 0) << mpv.output().text();
}

} // namespace
