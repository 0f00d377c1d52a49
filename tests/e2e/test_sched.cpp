// The scheduler's life inside the real player: one instance per process,
// cues at the very start of a file with a large list, and shutdown in the
// middle of a burst of cues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

struct Stage {
    TempDir home;
    int in_port = free_udp_port();
    explicit Stage(int out_port)
    {
        write_default_config(home.path(), out_port, in_port);
    }
};

int count_path(const std::vector<std::string> &paths, const std::string &path)
{
    return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

std::string timecode(double seconds)
{
    char text[32];
    int whole = static_cast<int>(seconds);
    snprintf(text, sizeof text, "%02d:%02d:%06.3f", whole / 3600, whole / 60 % 60,
             seconds - (whole - whole % 60));
    return text;
}

// Named twice, on the command line or through the scripts folder, the one
// library file runs once: the second start says so and returns, and the
// player quits.
TEST(OneInstance, SecondStartInTheSameProcessReturnsAndThePlayerQuits)
{
    for (bool scripts_folder : {false, true}) {
        SCOPED_TRACE(scripts_folder ? "scripts folder and --script" : "--script twice");
        OscReceiver out;
        Stage stage(out.port());
        std::string show = stage.home.file("show.mkv");
        copy_file(make_clip({2, 25, true}), show);
        write_file(show + ".csv", "00:00:00.5,/one\n00:00:01,/two\n");
        MpvOptions options{{show}, {"--script=" + plugin_path()}, stage.home.path()};
        if (scripts_folder) {
            std::string copy = stage.home.path() + "/.config/mpv/scripts/mpv-vantrel-plugin.so";
            write_file(copy, "");
            copy_file(plugin_path(), copy);
            options.extra_args = {"--script=" + copy};
            options.with_plugin = false;
            options.no_config = false;
        }
        Mpv mpv(options);
        ASSERT_TRUE(out.wait_for("/two", 20)) << mpv.output().text();
        EXPECT_EQ(mpv.quit(20), 0) << mpv.output().text();
        std::string log = mpv.output().text();
        EXPECT_EQ(mpv.output().count("Plugin 'mpv-vantrel' loaded."), 1) << log;
        EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1) << log;
        std::vector<std::string> got = out.paths();
        EXPECT_EQ(count_path(got, "/one"), 1);
        EXPECT_EQ(count_path(got, "/two"), 1);
        EXPECT_EQ(count_path(got, "/mpv/start"), 1);
        EXPECT_EQ(mpv.output().count("Plugin 'mpv-vantrel' is already running in this "
                                     "player; this copy does nothing."),
                  1)
            << log;
    }
}

// A cue at 00:00:00 is the file's first moment: it fires as the file starts,
// once, in every kind of clip, and the frames after it follow.
TEST(StartOfFile, CueAtZeroFiresOnceAsTheFileStarts)
{
    for (const ClipSpec &clip :
         {ClipSpec{2, 25, true}, ClipSpec{2, 0, true}, ClipSpec{2, 25, false}}) {
        SCOPED_TRACE(std::to_string(clip.fps) + (clip.audio ? " fps with audio" : " fps"));
        OscReceiver out;
        Stage stage(out.port());
        std::string show = stage.home.file("show.mkv");
        copy_file(make_clip(clip), show);
        write_file(show + ".csv", "00:00:00,/zero\n00:00:00.000,/zero-too\n00:00:00.3,/next\n");
        Mpv mpv({{show}, {}, stage.home.path()});
        EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
        ASSERT_TRUE(out.wait_for("/mpv/end", 10));
        std::vector<std::string> got = out.paths();
        std::vector<std::string> cues;
        for (const std::string &p : got)
            if (p.rfind("/mpv/", 0) != 0)
                cues.push_back(p);
        EXPECT_EQ(cues, (std::vector<std::string>{"/zero", "/zero-too", "/next"}))
            << mpv.output().text();
    }
}

// A large list in random order, with cues in the first frames: the file's
// first restart comes after mpv has played on, and still none of them is
// dropped without a word; the list is read once. On the short clip the
// whole file may play out while its list is read: what it reached is then
// accounted for when it ends.
TEST(LargeList, CuesAtTheStartOfALargeRandomListAllFire)
{
    const struct {
        double seconds;
        int far_lines;
    } cases[] = {{6, 200000}, {0.4, 990000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s clip");
        OscReceiver out;
        Stage stage(out.port());
        std::string show = stage.home.file("show.mkv");
        copy_file(make_clip({c.seconds, 25, true}), show);
        std::vector<std::string> lines;
        std::mt19937 random(8);
        std::uniform_real_distribution<double> far(100, 30000);
        for (int i = 0; i < c.far_lines; i++)
            lines.push_back(timecode(far(random)) + ",/far\n");
        lines.push_back("00:00:00.010,/first-frame\n");
        lines.push_back("00:00:00.040,/second-frame\n");
        lines.push_back("00:00:00.200,/fifth\n");
        if (c.seconds > 1) {
            lines.push_back("00:00:00.500,/half\n");
            lines.push_back("00:00:01.000,/one\n");
        }
        std::shuffle(lines.begin(), lines.end(), random);
        std::string csv;
        for (const std::string &line : lines)
            csv += line;
        write_file(show + ".csv", csv);

        Mpv mpv({{show}, {}, stage.home.path()});
        EXPECT_EQ(mpv.wait_exit(60), 0) << mpv.output().text();
        ASSERT_TRUE(out.wait_for("/mpv/end", 10));
        std::vector<std::string> got = out.paths();
        std::vector<const char *> early = {"/first-frame", "/second-frame", "/fifth"};
        if (c.seconds > 1) {
            early.push_back("/half");
            early.push_back("/one");
        }
        for (const char *cue : early) {
            SCOPED_TRACE(cue);
            int skipped = mpv.output().count(std::string("OSC Trigger '") + cue + "' skipped");
            EXPECT_EQ(count_path(got, cue) + skipped, 1) << mpv.output().text().substr(0, 4000);
        }
        EXPECT_EQ(count_path(got, "/far"), 0);
        EXPECT_EQ(mpv.output().count("Attempting to read timecode CSV"), 1);
        printf("%.1f s clip: %d of %zu early cues sent\n", c.seconds,
               (int)std::count_if(early.begin(), early.end(),
                                  [&](const char *cue) { return count_path(got, cue) == 1; }),
               early.size());
    }
}

// Quit while 200,000 cues at one time are being sent: the player exits
// promptly and the rest of the burst is never sent.
TEST(BurstShutdown, QuitInTheMiddleOfABurstStopsFiring)
{
    const int burst = 200000;
    OscReceiver out;
    Stage stage(out.port());
    std::string show = stage.home.file("show.mkv");
    copy_file(make_clip({4, 25, true}), show);
    std::string csv;
    for (int i = 0; i < burst; i++)
        csv += "00:00:00.3,/burst\n";
    write_file(show + ".csv", csv);

    Mpv mpv({{show}, {}, stage.home.path()});
    ASSERT_TRUE(out.wait_for("/burst", 20, 100)) << mpv.output().text().substr(0, 4000);
    auto asked = Clock::now();
    EXPECT_EQ(mpv.quit(20), 0);
    double took = Seconds(Clock::now() - asked).count();
    // Counted from the player's own lines: the receiver may drop datagrams.
    int sent = mpv.output().count("/burst\n");
    EXPECT_LT(sent, burst) << "the whole burst went out after the quit";
    EXPECT_LT(took, 5.0) << "quit took " << took << " s";
    RecordProperty("quit_seconds", std::to_string(took));
    RecordProperty("cues_sent", std::to_string(sent));
}

// Timing follows the playback speed: at half and at double speed every cue
// fires once, in order, none late enough to be skipped.
TEST(Speed, CuesFireOnceEachInOrderAtHalfAndDoubleSpeed)
{
    for (const char *speed : {"0.5", "2"}) {
        SCOPED_TRACE(std::string("speed ") + speed);
        OscReceiver out;
        Stage stage(out.port());
        std::string show = stage.home.file("show.mkv");
        copy_file(make_clip({3, 25, true}), show);
        write_file(show + ".csv", "00:00:00.3,/a\n00:00:00.8,/b\n00:00:01.3,/c\n"
                                  "00:00:01.9,/d\n00:00:02.4,/e\n");
        Mpv mpv({{show}, {std::string("--speed=") + speed}, stage.home.path()});
        EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
        ASSERT_TRUE(out.wait_for("/mpv/end", 10));
        std::vector<std::string> cues;
        for (const std::string &p : out.paths())
            if (p.rfind("/mpv/", 0) != 0)
                cues.push_back(p);
        EXPECT_EQ(cues, (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
        EXPECT_EQ(mpv.output().count("skipped"), 0) << mpv.output().text();
    }
}

// Paused, nothing fires; resumed, the rest fires once each, in order.
TEST(Pause, NoCueFiresWhilePausedAndTheRestFollowOnResume)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string show = stage.home.file("show.mkv");
    copy_file(make_clip({6, 25, true}), show);
    std::string csv;
    std::vector<std::string> all;
    for (int i = 0; i < 20; i++) {
        char line[64];
        snprintf(line, sizeof line, "00:00:%06.3f,/cue/%02d\n", 0.5 + 0.25 * i, i);
        csv += line;
        all.push_back("/cue/" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    write_file(show + ".csv", csv);
    Mpv mpv({{show}, {}, stage.home.path()});
    ASSERT_TRUE(out.wait_for("/cue/03", 20)) << mpv.output().text();
    ASSERT_NE(mpv.command("[\"set_property\", \"pause\", true]").find("success"),
              std::string::npos);
    ASSERT_TRUE(out.wait_for("/mpv/pause", 10));
    out.wait_quiet(0.3, 3);
    size_t paused_count = out.paths().size();
    double position = mpv.get_double("time-pos");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(out.paths().size(), paused_count) << "a cue fired while paused";
    EXPECT_EQ(mpv.get_double("time-pos"), position);

    ASSERT_NE(mpv.command("[\"set_property\", \"pause\", false]").find("success"),
              std::string::npos);
    EXPECT_EQ(mpv.wait_exit(30), 0);
    std::vector<std::string> cues;
    for (const std::string &p : out.paths())
        if (p.rfind("/cue/", 0) == 0)
            cues.push_back(p);
    EXPECT_EQ(cues, all);
    EXPECT_EQ(mpv.output().count("skipped"), 0);
}

// Waiting for a cue an hour ahead, the timer sleeps; quit ends it at once.
TEST(SchedulerShutdown, QuitWhileWaitingForAFarCueReturnsPromptly)
{
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        OscReceiver out;
        Stage stage(out.port());
        std::string show = stage.home.file("show.mkv");
        copy_file(make_clip({20, 25, true}), show);
        write_file(show + ".csv", "00:00:00.2,/near\n01:00:00,/far\n");
        Mpv mpv({{show}, {}, stage.home.path()});
        ASSERT_TRUE(out.wait_for("/near", 20)) << mpv.output().text();
        if (paused)
            mpv.command("[\"set_property\", \"pause\", true]");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        auto asked = Clock::now();
        EXPECT_EQ(mpv.quit(20), 0);
        double took = Seconds(Clock::now() - asked).count();
        EXPECT_LT(took, 5.0) << "quit took " << took << " s";
        EXPECT_EQ(count_path(out.paths(), "/far"), 0);
        EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
    }
}

} // namespace
