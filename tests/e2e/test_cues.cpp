// The main job with the real player: the cue list beside a clip fires its OSC
// addresses as playback passes them, framed by the transport messages, and
// follows seeks, playlists and the failures a show can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

using Paths = std::vector<std::string>;

const std::string kOpenError = "Error opening CSV file: No such file or directory";

// A HOME whose settings send the plug-in's output to `out_port`.
struct Stage {
    TempDir home;
    int in_port = free_udp_port();
    explicit Stage(int out_port)
    {
        write_default_config(home.path(), out_port, in_port);
    }
};

// A copy of a test clip at `path`, with `cues` as its cue list unless none.
std::string place_clip(const std::string &path, const ClipSpec &spec,
                       const std::optional<std::string> &cues)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    copy_file(make_clip(spec), path);
    if (cues)
        write_file(path + ".csv", *cues);
    return path;
}

bool is_transport(const std::string &path)
{
    return path == "/mpv/pause" || path == "/mpv/unpause" || path == "/mpv/start" ||
           path == "/mpv/end";
}

Paths cues_only(const Paths &paths)
{
    Paths out;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(out),
                 [](const std::string &p) { return !is_transport(p); });
    return out;
}

// Playing from the start sends one "/mpv/unpause" for the initial value of
// "pause"; whether it comes before or after "/mpv/start" is mpv's business.
Paths without_first_unpause(Paths paths)
{
    auto at = std::find(paths.begin(), paths.end(), "/mpv/unpause");
    if (at != paths.end())
        paths.erase(at);
    return paths;
}

int count_of(const Paths &paths, const std::string &path)
{
    return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

// What follows `marker` on each output line that holds it, up to `end`.
// mpv's status line may share a line with the plug-in's, so the marker is
// looked for anywhere in the line.
Paths after_marker(OutputLog &log, const std::string &marker, const std::string &end = "")
{
    Paths out;
    for (const std::string &line : log.lines()) {
        size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + marker.size());
        if (!end.empty())
            rest = rest.substr(0, rest.find(end));
        out.push_back(rest);
    }
    return out;
}

Paths triggered_ids(OutputLog &log)
{
    return after_marker(log, "\u25CD Trigger point [", "] reached");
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

// Seeks while paused and waits until the player stands at the target, so
// that the cues around it are judged from a known position.
void seek_paused(Mpv &mpv, double target)
{
    ASSERT_EQ(mpv.get_property("pause"), "true");
    std::ostringstream cmd;
    cmd << "[\"seek\", " << target << ", \"absolute+exact\"]";
    ASSERT_NE(mpv.command(cmd.str()).find("\"error\":\"success\""), std::string::npos);
    ASSERT_TRUE(wait_position(mpv, target, 20)) << "time-pos " << mpv.get_double("time-pos");
}

void set_pause(Mpv &mpv, bool paused)
{
    std::string value = paused ? "true" : "false";
    ASSERT_NE(
        mpv.command("[\"set_property\", \"pause\", " + value + "]").find("\"error\":\"success\""),
        std::string::npos);
    ASSERT_TRUE(mpv.wait_property("pause", value, 20));
}

// liblo's oscdump as a receiver that shares no code with the tests: it
// prints one line per message, the time tag and then the path.
class OscDump
{
  public:
    OscDump()
    {
        // Another test may take the port between the look-up and the bind;
        // oscdump then exits and a fresh port is tried.
        for (int attempt = 0; attempt < 5 && !process_; attempt++) {
            port_ = free_udp_port();
            auto process = std::make_unique<Process>(
                std::vector<std::string>{"oscdump", "-L", std::to_string(port_)},
                std::vector<std::string>{});
            if (listens(*process))
                process_ = std::move(process);
        }
        if (!process_)
            throw std::runtime_error("oscdump did not start");
    }
    int port() const
    {
        return port_;
    }
    bool wait_for(const std::string &path, double timeout_s, int count = 1)
    {
        return process_->output().wait_for(" " + path + " ", timeout_s, count + probes(path));
    }
    // Paths in arrival order, without the start-up probes.
    Paths paths()
    {
        Paths out;
        for (const std::string &line : process_->output().lines()) {
            std::istringstream words(line);
            std::string word;
            while (words >> word && word[0] != '/') {
            }
            if (!word.empty() && word[0] == '/' && word != kProbe)
                out.push_back(word);
        }
        return out;
    }
    std::string text()
    {
        return process_->output().text();
    }

  private:
    static constexpr const char *kProbe = "/probe";
    int probes(const std::string &path) const
    {
        return path == kProbe ? 1 : 0;
    }

    // oscdump prints nothing until a message comes, so probes sent until one
    // shows up tell when it listens.
    bool listens(Process &process)
    {
        lo_address to = lo_address_new("127.0.0.1", std::to_string(port_).c_str());
        bool seen = false;
        for (int i = 0; i < 100 && !seen && process.running(); i++) {
            lo_send(to, kProbe, nullptr);
            seen = process.output().wait_for(std::string(" ") + kProbe + " ", 0.1);
        }
        lo_address_free(to);
        return seen;
    }

    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// --- Whole runs of each cue-list format -------------------------------------

struct CueListCase {
    const char *name;
    std::string csv;
    Paths addresses; // in the order they must arrive
    Paths ids;       // of the trigger log lines, in the same order
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const CueListCase &c, std::ostream *os)
{
    *os << c.name;
}

class CueListFormats : public ::testing::TestWithParam<CueListCase>
{
};

TEST_P(CueListFormats, EveryCueArrivesOnceInTimeOrderBetweenStartAndEnd)
{
    const CueListCase &c = GetParam();
    OscReceiver out;
    Stage stage(out.port());
    std::string show = place_clip(stage.home.file("show.mkv"), {4, 25, true}, c.csv);
    Mpv mpv({{show}, {}, stage.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10)) << mpv.output().text();

    Paths expected = {"/mpv/start"};
    expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
    expected.push_back("/mpv/end");
    Paths got = out.paths();
    EXPECT_EQ(without_first_unpause(got), expected) << mpv.output().text();
    EXPECT_EQ(count_of(got, "/mpv/unpause"), 1);
    EXPECT_EQ(triggered_ids(mpv.output()), c.ids);
    EXPECT_EQ(mpv.output().count("skipped. Too much jitter"), 0) << mpv.output().text();
}

const CueListCase kCueLists[] = {
    // Out of time order in the file; a header line, which never fires; a
    // doubled comma and a trailing field. Ids are line numbers.
    {"plain",
     "time,address\n"
     "00:00:02.5,/light/fade\n"
     "00:00:01,/light/go\n"
     "0:0:1.5,,/sound/play,extra\n"
     "00:00:03.25,/video/stop\n",
     {"/light/go", "/sound/play", "/light/fade", "/video/stop"},
     {"3", "4", "2", "5"}},
    // As Reaper writes it: CR LF, a "#" header, frames at 24 fps; a marker
    // without an id is named by its record number.
    {"reaper",
     "#,Name,Start,End,Length\r\n"
     "M2,Verse,00:00:02:12,,\r\n"
     "M1,Intro,00:00:01:00,00:00:02:00,\r\n"
     ",Outro,00:00:03:06\r\n",
     {"/mpv/M1", "/mpv/M2", "/mpv/M3"},
     {"M1", "M2", "M3"}},
};

INSTANTIATE_TEST_SUITE_P(Cues, CueListFormats, ::testing::ValuesIn(kCueLists),
                         [](const ::testing::TestParamInfo<CueListCase> &info) {
                             return info.param.name;
                         });

// --- Transport messages on the wire -------------------------------------------

TEST(Transport, PauseAndResumeAreBareOscMessagesOnTheWire)
{
    const std::string pause("/mpv/pause\0\0,\0\0\0", 16);
    const std::string unpause("/mpv/unpause\0\0\0\0,\0\0\0", 20);
    const std::string start("/mpv/start\0\0,\0\0\0", 16);
    const std::string end("/mpv/end\0\0\0\0,\0\0\0", 16);

    RawUdpReceiver raw;
    Stage stage(raw.port());
    Mpv mpv({{make_clip({10, 25, true})}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20)) << mpv.output().text();
    // The initial "pause" value and the start of the file.
    ASSERT_TRUE(raw.wait_for_count(2, 20)) << mpv.output().text();
    Paths first = raw.datagrams();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (Paths{pause, start}));

    set_pause(mpv, false);
    ASSERT_TRUE(raw.wait_for_count(3, 20)) << mpv.output().text();
    set_pause(mpv, true);
    ASSERT_TRUE(raw.wait_for_count(4, 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
    ASSERT_TRUE(raw.wait_for_count(5, 10)) << mpv.output().text();

    Paths got = raw.datagrams();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2].size(), 20u);
    EXPECT_EQ(got[2], unpause);
    EXPECT_EQ(got[3].size(), 16u);
    EXPECT_EQ(got[3], pause);
    EXPECT_EQ(got[4], end);
}

// --- Seeks --------------------------------------------------------------------

// Nothing lies in the second before the target, where a cue may or may not
// fire depending on whether a tick sees the new position first.
TEST(Seek, ForwardSkipsThePassedCuesAndFiresTheRest)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string show = place_clip(stage.home.file("show.mkv"), {8, 25, true},
                                  "00:00:01,/early/one\n"
                                  "00:00:01.5,/early/two\n"
                                  "00:00:03,/early/three\n"
                                  "00:00:05.5,/late/one\n"
                                  "00:00:06.5,/late/two\n");
    Mpv mpv({{show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20)) << mpv.output().text();
    ASSERT_NO_FATAL_FAILURE(seek_paused(mpv, 5.0));
    ASSERT_NO_FATAL_FAILURE(set_pause(mpv, false));
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10));

    EXPECT_EQ(cues_only(out.paths()), (Paths{"/late/one", "/late/two"})) << mpv.output().text();
    EXPECT_EQ(triggered_ids(mpv.output()), (Paths{"4", "5"})) << mpv.output().text();
}

TEST(Seek, BackFiresTheCuesBetweenOnceMore)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string show = place_clip(stage.home.file("show.mkv"), {8, 25, true},
                                  "00:00:01,/a\n"
                                  "00:00:01.5,/b\n"
                                  "00:00:02,/c\n"
                                  "00:00:06,/d\n");
    Mpv mpv({{show}, {"--pause"}, stage.home.path()});
    ASSERT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20)) << mpv.output().text();
    ASSERT_NO_FATAL_FAILURE(set_pause(mpv, false));
    ASSERT_TRUE(out.wait_for("/c", 20)) << mpv.output().text();
    ASSERT_NO_FATAL_FAILURE(set_pause(mpv, true));
    // Stopped well before /d, so that it fires only after the seek.
    ASSERT_LT(mpv.get_double("time-pos"), 5.0);
    ASSERT_NO_FATAL_FAILURE(seek_paused(mpv, 0.5));
    ASSERT_NO_FATAL_FAILURE(set_pause(mpv, false));
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10));

    EXPECT_EQ(cues_only(out.paths()), (Paths{"/a", "/b", "/c", "/a", "/b", "/c", "/d"}))
        << mpv.output().text();
}

// --- Lists that follow the playing file ---------------------------------------

TEST(Playlist, SecondFileBringsItsOwnList)
{
    OscDump out;
    Stage stage(out.port());
    std::string first = place_clip(stage.home.file("first.mkv"), {4, 25, true},
                                   "00:00:01,/first/one\n00:00:02,/first/two\n");
    std::string second = place_clip(stage.home.file("second.mkv"), {4, 25, true},
                                    "00:00:01.5,/second/one\n00:00:02.5,/second/two\n");
    Mpv mpv({{first, second}, {}, stage.home.path()});
    EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10, 2)) << out.text();

    Paths got = out.paths();
    EXPECT_EQ(without_first_unpause(got),
              (Paths{"/mpv/start", "/first/one", "/first/two", "/mpv/end", "/mpv/start",
                     "/second/one", "/second/two", "/mpv/end"}))
        << out.text();
    EXPECT_EQ(count_of(got, "/mpv/unpause"), 1) << out.text();
}

TEST(Playlist, ClipWithoutCueListFiresNothingButTransport)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string show = place_clip(stage.home.file("show.mkv"), {4, 25, true}, std::nullopt);
    // The list is named after the whole media name, ".csv" appended, so a
    // list beside it with the extension replaced is not this clip's.
    write_file(stage.home.file("show.csv"), "00:00:01,/wrong/list\n");
    Mpv mpv({{show}, {}, stage.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10));

    EXPECT_EQ(without_first_unpause(out.paths()), (Paths{"/mpv/start", "/mpv/end"}));
    EXPECT_GE(mpv.output().count(kOpenError), 1) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Trigger point"), 0) << mpv.output().text();
}

TEST(Playlist, CueListRemovedBetweenLoadsFiresNothingMore)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string show = place_clip(stage.home.file("show.mkv"), {4, 25, true},
                                  "00:00:01,/cue/one\n00:00:02,/cue/two\n");
    Mpv mpv({{show, show}, {}, stage.home.path()});
    // The first cue proves the list was read; the second file loads it anew.
    ASSERT_TRUE(out.wait_for("/cue/one", 20)) << mpv.output().text();
    std::filesystem::remove(show + ".csv");
    EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10, 2));

    EXPECT_EQ(without_first_unpause(out.paths()),
              (Paths{"/mpv/start", "/cue/one", "/cue/two", "/mpv/end", "/mpv/start", "/mpv/end"}))
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count(kOpenError), 1) << mpv.output().text();
    EXPECT_EQ(triggered_ids(mpv.output()), (Paths{"1", "2"}));
}

TEST(Playlist, MediaPathLongerThan255CharactersFindsItsList)
{
    OscReceiver out;
    Stage stage(out.port());
    std::string dir = stage.home.path();
    for (int i = 0; i < 6; i++)
        dir += "/a-rather-long-folder-name-of-a-deeply-nested-show-" + std::to_string(i);
    std::string show =
        place_clip(dir + "/show.mkv", {4, 25, true}, "00:00:01,/deep/one\n00:00:02,/deep/two\n");
    ASSERT_GT(show.size(), 300u);
    Mpv mpv({{show}, {}, stage.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10));

    EXPECT_EQ(cues_only(out.paths()), (Paths{"/deep/one", "/deep/two"})) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("Error opening CSV file"), 0) << mpv.output().text();
}

// --- An output host that does not resolve -------------------------------------

TEST(OutputHost, UnresolvableHostLogsEachFailedSendAndPlaysOn)
{
    TempDir home;
    write_file(
        home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
        "[osc_out]\nhost = \"no-such-host.invalid\"\nport = " + std::to_string(free_udp_port()) +
            "\n\n[osc_in]\nport = " + std::to_string(free_udp_port()) + "\n");
    std::string show =
        place_clip(home.file("show.mkv"), {4, 25, true}, "00:00:01,/cue/one\n00:00:02,/cue/two\n");
    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();

    Paths failed = after_marker(mpv.output(), "Error: Failed to send OSC message: ");
    EXPECT_EQ(without_first_unpause(failed),
              (Paths{"/mpv/start", "/cue/one", "/cue/two", "/mpv/end"}))
        << mpv.output().text();
    EXPECT_EQ(count_of(failed, "/mpv/unpause"), 1);
    EXPECT_EQ(mpv.output().count("OSC message out to"), 0) << mpv.output().text();
    // A failed send still counts the cue as fired.
    EXPECT_EQ(triggered_ids(mpv.output()), (Paths{"1", "2"}));
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

} // namespace
