// Cue lists that are too long, in a line or in all, met in the real player:
// a long line never smuggles in a cue, and a runaway list is refused whole
// while the player plays on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

using Paths = std::vector<std::string>;

bool is_transport(const std::string &path)
{
    return path.rfind("/mpv/", 0) == 0;
}

Paths cues_only(const Paths &paths)
{
    Paths out;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(out),
                 [](const std::string &p) { return !is_transport(p); });
    return out;
}

// Plays a short clip beside `cues` to its end; the messages that arrived.
Paths play_with(const std::string &cues, std::string *log)
{
    OscReceiver out;
    TempDir home;
    write_default_config(home.path(), out.port(), free_udp_port());
    std::string show = home.file("show.mkv");
    copy_file(make_clip({4, 25, true}), show);
    write_file(show + ".csv", cues);
    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    EXPECT_TRUE(out.wait_for("/mpv/end", 10)) << mpv.output().text();
    *log = mpv.output().text();
    return out.paths();
}

} // namespace

TEST(CueListBounds, LongLineFiresItsOwnCueOnly)
{
    std::string first = "00:00:01,/";
    first.resize(1023, 'a');
    std::string log;
    Paths got = play_with(first + "00:00:02,/smuggled\n00:00:03,/after\n", &log);
    EXPECT_EQ(cues_only(got), (Paths{"/" + std::string(254, 'a'), "/after"})) << log;
}

TEST(CueListBounds, ListOfTooManyCuesIsRefusedAndPlaybackGoesOn)
{
    // A cue that would fire, then more blank lines than the bound allows.
    std::string cues = "00:00:01,/would/fire\n" + std::string(1000000, '\n');
    std::string log;
    Paths got = play_with(cues, &log);
    EXPECT_EQ(cues_only(got), Paths{}) << log;
    EXPECT_NE(log.find("Cue list refused: more than 1000000 cues, no cue loaded"),
              std::string::npos)
        << log;
    EXPECT_NE(std::find(got.begin(), got.end(), "/mpv/start"), got.end());
}
