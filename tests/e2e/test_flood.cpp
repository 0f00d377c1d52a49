// Floods and races with the real player, bounded in count and time, on the
// loopback only: hostile datagrams at full speed, quitting while commands
// pour in, a cue list changed under the player's feet, and a playlist
// stepped faster than files can load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flood_kit.h"
#include "harness.h"

using namespace e2e;
using namespace flood;

namespace
{

const std::string kOscIn = "\u2192 OSC IN: '";
const std::string kPause = osc_message("/pause");

#ifdef VANTREL_SANITIZER_RUNTIME
// A sanitizer's allocator keeps freed blocks in quarantine, so the player's
// RSS grows with every datagram liblo parses and frees: no memory bound holds.
constexpr bool kRssMeans = false;
// And a sanitized plug-in runs several times slower.
constexpr double kQuitBound = 15.0;
#else
constexpr bool kRssMeans = true;
constexpr double kQuitBound = 5.0;
#endif

bool is_transport(const std::string &path)
{
    return path.rfind("/mpv/", 0) == 0;
}

std::vector<std::string> cues_of(const std::vector<std::string> &paths)
{
    std::vector<std::string> out;
    for (const std::string &p : paths)
        if (!is_transport(p))
            out.push_back(p);
    return out;
}

// A plain cue list: `count` cues `step` seconds apart from `first`, each
// address made by `address(i)` for i from 1.
std::string cue_list(int count, double first, double step,
                     const std::function<std::string(int)> &address)
{
    std::string text;
    for (int i = 1; i <= count; i++) {
        char line[160];
        double t = first + (i - 1) * step;
        snprintf(line, sizeof line, "00:00:%06.3f,%s\n", t, address(i).c_str());
        text += line;
    }
    return text;
}

// Waits until `count()` has not changed for quiet_s, bounded by timeout_s.
void wait_settled(const std::function<int()> &count, double quiet_s, double timeout_s)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    int last = count();
    auto since = Clock::now();
    while (Clock::now() < deadline && Seconds(Clock::now() - since).count() < quiet_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int now = count();
        if (now != last) {
            last = now;
            since = Clock::now();
        }
    }
}

// The same for the number of output lines holding `needle`.
void wait_settled(OutputLog &log, const std::string &needle, double quiet_s, double timeout_s)
{
    wait_settled([&] { return log.count(needle); }, quiet_s, timeout_s);
}

int count_of(const std::vector<std::string> &paths, const std::string &path)
{
    return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

// Every kind of input that no method may take, one builder each. The
// i-th datagram of a flood is built by builder i modulo their number.
std::vector<std::function<std::string(std::mt19937 &)>> hostile_builders()
{
    const std::string immediate_pause_int =
        osc_message("/pause", ",i", be32(1)); // an argument: no method takes it
    std::string nested = osc_message("/pause", ",i", be32(7));
    for (int depth = 0; depth < 200; depth++)
        nested = osc_bundle(0, 1, {nested});
    return {
        // Random bytes of random length, the empty datagram among them.
        [](std::mt19937 &rng) {
            std::string bytes(rng() % 64, '\0');
            for (char &c : bytes)
                c = static_cast<char>(rng());
            return bytes;
        },
        // Address without a type tag string, which liblo refuses.
        [](std::mt19937 &) { return osc_string("/pause"); },
        // Not a multiple of four bytes, and no terminating NUL.
        [](std::mt19937 &) { return std::string("/paus"); },
        [](std::mt19937 &) { return std::string("/pause", 6); },
        // Truncated: the type tags promise an integer that is not there.
        [](std::mt19937 &) { return osc_message("/pause", ",i"); },
        [](std::mt19937 &) { return osc_message("/pause", ",s", "abc"); },
        // Argument-bearing, for each address and kind of argument.
        [=](std::mt19937 &) { return immediate_pause_int; },
        [](std::mt19937 &) { return osc_message("/pause", ",f", be32(0x3f800000)); },
        [](std::mt19937 &) { return osc_message("/pause", ",s", osc_string("x")); },
        [](std::mt19937 &) { return osc_message("/playlist_next", ",i", be32(1)); },
        [](std::mt19937 &) { return osc_message("/playlist_prev", ",T"); },
        // Broken address patterns, none of which matches a method.
        [](std::mt19937 &rng) {
            static const char *const patterns[] = {
                "/[",   "/{",      "/{pause", "/[!",       "/[a-",     "/[]",
                "/{,}", "/pau[s-", "/{{{{{{", "/[[[[[[",   "/*{",      "/pause/*",
                "//",   "/pause?", "/p[a-",   "/[!p]ause", "/*x*y*z*",
            };
            return osc_message(patterns[rng() % (sizeof patterns / sizeof *patterns)]);
        },
        // Another letter case and other addresses.
        [](std::mt19937 &) { return osc_message("/PAUSE"); },
        [](std::mt19937 &) { return osc_message("/mpv/pause/more"); },
        // Oversized: beyond liblo's receive size, and an address of 40 KB.
        [](std::mt19937 &) { return osc_message("/pause", ",b", osc_blob(60000, 'o')); },
        [](std::mt19937 &) { return osc_message("/" + std::string(40000, 'p')); },
        // Bundles whose element sizes lie.
        [](std::mt19937 &) { return osc_string("#bundle") + be32(0) + be32(1) + be32(0x7fffffff); },
        [](std::mt19937 &) { return osc_string("#bundle") + be32(0); },
        [](std::mt19937 &) {
            return osc_string("#bundle") + be32(0) + be32(1) + be32(6) + "/pause";
        },
        // Nested bundles, deep.
        [=](std::mt19937 &) { return nested; },
        // Future-tagged bundles holding what no method takes.
        [=](std::mt19937 &) { return osc_bundle(kYear2036, 0, {immediate_pause_int}); },
        [](std::mt19937 &) {
            return osc_bundle(kYear2036, 0,
                              {osc_message("/playlist_next", ",s", osc_string("later"))});
        },
    };
}

// Sends `count` datagrams at full speed to `port`: hostile ones, with a
// valid "/pause" at every `pause_every`-th place. Gives the number of
// valid "/pause" sent.
int send_flood(int port, int count, int pause_every,
               const std::vector<std::function<std::string(std::mt19937 &)>> &builders,
               const char *from = nullptr, unsigned seed = 20241220)
{
    UdpSender udp(port, from);
    std::mt19937 rng(seed);
    int pauses = 0;
    for (int i = 0; i < count; i++) {
        if (i % pause_every == pause_every / 2) {
            udp.send(kPause);
            pauses++;
        } else {
            udp.send(builders[i % builders.size()](rng));
        }
    }
    return pauses;
}

// Hostile datagrams at full speed from two loopback addresses while cues
// fire: the player keeps answering, every cue fires once in order, and the
// remote still works.
TEST(Flood, HostileDatagramsLeaveCuesRemoteAndPlayerWorking)
{
    Rig rig;
    std::string show = rig.home.file("show.mkv");
    copy_file(make_clip({8, 25, true}), show);
    auto address = [](int i) { return "/cue/" + std::to_string(i); };
    const int kCues = 30;
    write_file(show + ".csv", cue_list(kCues, 0.25, 0.25, address));

    Mpv mpv({{show}, {}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    ASSERT_TRUE(rig.out.wait_for("/cue/2", 10)) << mpv.output().text();

    auto builders = hostile_builders();
    long rss_before = rss_kib(mpv.process().pid());
    // Two senders at once, the second from another loopback address.
    std::atomic<int> done{0};
    int pauses_a = 0, pauses_b = 0;
    std::thread sender([&] {
        pauses_a = send_flood(rig.in_port, 10000, 1000, builders);
        done++;
    });
    std::thread second([&] {
        pauses_b = send_flood(rig.in_port, 10000, 1000, builders, "127.0.0.2", 7);
        done++;
    });
    // The player answers over IPC all through the flood.
    int answered = 0, asked = 0;
    while (done < 2 || asked == 0) {
        asked++;
        answered += !mpv.get_property("time-pos").empty();
    }
    sender.join();
    second.join();
    int pauses = pauses_a + pauses_b;
    EXPECT_EQ(answered, asked);
    // Loosely: a leak of even 2 KB per datagram would show.
    long rss_after = rss_kib(mpv.process().pid());
    if (kRssMeans) {
        EXPECT_LT(rss_after - rss_before, 40 * 1024)
            << "RSS " << rss_before << " KiB before, " << rss_after << " after";
    }
    EXPECT_EQ(pauses, 20);

    // An even number of toggles was sent, but UDP may drop some under a
    // flood: once the last handled one has settled, play on from wherever
    // it stands.
    wait_settled(mpv.output(), kOscIn, 0.5, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mpv.command(R"(["set_property", "pause", false])");
    ASSERT_TRUE(mpv.wait_property("pause", "false", 10));

    // The remote still answers after the flood.
    size_t before = rig.out.messages().size();
    UdpSender(rig.in_port).send(kPause);
    ASSERT_TRUE(mpv.wait_property("pause", "true", 10)) << mpv.output().text();
    UdpSender(rig.in_port).send(kPause);
    ASSERT_TRUE(mpv.wait_property("pause", "false", 10)) << mpv.output().text();
    EXPECT_TRUE(rig.out.wait_for("/mpv/unpause", 5, 2));
    std::vector<std::string> after = rig.out.paths();
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    EXPECT_NE(std::find(after.begin(), after.end(), "/mpv/pause"), after.end());

    EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    std::vector<std::string> expected;
    for (int i = 1; i <= kCues; i++)
        expected.push_back(address(i));
    EXPECT_EQ(cues_of(rig.out.paths()), expected);

    // Only the valid "/pause" reached a handler: never an argument-bearing,
    // truncated or differently spelt one.
    int handled = mpv.output().count(kOscIn);
    EXPECT_EQ(mpv.output().count(kOscIn + "/pause'"), handled);
    // The two after the flood at least; of those in it, the kernel may drop
    // any under load, as UDP allows.
    EXPECT_GE(handled, 2);
    EXPECT_LE(handled, pauses + 2);
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
    printf("flood: 20000 datagrams, %d valid /pause, %d handled, %d IPC replies, RSS %ld -> %ld "
           "KiB\n",
           pauses, handled, answered, rss_before, rss_after);
}

// Future-tagged bundles are dispatched at once, not kept by the input
// server until their time: 3,600 of them holding 16 KB each would keep
// 57 MB in the player if they were queued. Under a sanitizer only the
// player's survival is checked.
TEST(Flood, FutureTaggedBundlesDoNotGrowThePlayersMemory)
{
    Rig rig;
    Mpv mpv({{make_clip({30, 25, true})}, {"--pause"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    std::string heavy =
        osc_bundle(kYear2036, 0, {osc_message("/pause", ",b", osc_blob(16 * 1024, 'm'))});
    auto builders = hostile_builders();
    builders.push_back([&](std::mt19937 &) { return heavy; });

    // A first round settles the player's own allocations.
    send_flood(rig.in_port, 2000, 1000, builders);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long start = rss_kib(mpv.process().pid());
    ASSERT_GT(start, 0);

    // The rest in rounds, each one heavy bundle in five, and not faster than
    // the server reads them, so that what the player keeps is what it gets.
    UdpSender udp(rig.in_port);
    std::mt19937 rng(7);
    int heavy_sent = 0;
    for (int i = 0; i < 18000; i++) {
        if (i % 5 == 0) {
            udp.send(heavy);
            heavy_sent++;
        } else {
            udp.send(builders[i % (builders.size() - 1)](rng));
        }
        if (i % 10 == 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long end = rss_kib(mpv.process().pid());
    EXPECT_EQ(heavy_sent, 3600);
    if (kRssMeans) {
        EXPECT_LT(end - start, 16 * 1024) << "RSS " << start << " KiB before, " << end << " after";
    }
    printf("future-tagged flood: RSS %ld KiB before, %ld KiB after\n", start, end);
    EXPECT_FALSE(mpv.get_property("time-pos").empty());
    EXPECT_EQ(mpv.quit(10), 0) << mpv.output().text();
}

// Sends valid "/pause" to a port until stopped, bounded at 20 s: `gap_us`
// apart (200 gives a few thousand a second), or as fast as it can with 0.
class PauseFlood
{
  public:
    PauseFlood(int port, int gap_us)
        : thread_([this, port, gap_us] {
              UdpSender udp(port);
              auto end = Clock::now() + std::chrono::seconds(20);
              while (!stop_ && Clock::now() < end) {
                  udp.send(kPause);
                  sent_++;
                  if (gap_us > 0)
                      std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
              }
          })
    {
    }
    ~PauseFlood()
    {
        stop_ = true;
        thread_.join();
    }
    int sent() const
    {
        return sent_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// Runs `runs` players and quits each while "/pause" floods in `gap_us`
// apart, at three moments of the life of the plug-in: input server just up,
// file just loaded, commands being handled. Gives the slowest quit.
double quit_while_pause_floods(int runs, int gap_us)
{
    std::string clip = make_clip({10, 25, true});
    double slowest = 0;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        Rig rig;
        Mpv mpv({{clip}, {}, rig.home.path()});
        EXPECT_TRUE(mpv.output().wait_for("OSC Server started on port", 20)) << mpv.output().text();
        PauseFlood pauses(rig.in_port, gap_us);
        if (run % 3 >= 1) {
            EXPECT_TRUE(mpv.output().wait_for("Media file loaded in MPV", 20))
                << "the flood kept the file from loading";
        }
        if (run % 3 == 2) {
            EXPECT_TRUE(mpv.output().wait_for(kOscIn + "/pause'", 10, 20));
        }
        auto asked = Clock::now();
        int rc = mpv.quit(10);
        double took = Seconds(Clock::now() - asked).count();
        EXPECT_EQ(rc, 0) << "after " << took << " s, " << pauses.sent() << " sent";
        EXPECT_LT(took, kQuitBound);
        slowest = std::max(slowest, took);
        EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
        if (testing::Test::HasFailure())
            break;
    }
    return slowest;
}

TEST(Flood, QuitThirtyTimesWhilePauseFloodsIn)
{
    double slowest = quit_while_pause_floods(30, 200);
    printf("quit under /pause flood: 30 runs, slowest quit %.3f s\n", slowest);
}

// At full speed the commands must not pile up in the player: each "/pause"
// that the plug-in queued would have to be carried out before mpv loads its
// file or quits, so an unbounded queue keeps it from doing either.
TEST(Flood, QuitWhileAFullSpeedPauseFloodPoursIn)
{
    double slowest = quit_while_pause_floods(9, 0);
    printf("quit under a full-speed /pause flood: 9 runs, slowest quit %.3f s\n", slowest);
}

// How a cue list is changed while the player replays it.
enum class Change { RenamedOver, RewrittenInPlace, RenamedAwayAndBack };

struct ChangeCase {
    const char *name;
    Change change;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class CueListChange : public testing::TestWithParam<ChangeCase>
{
};

// Version v of the list: eight cues 0.2 s apart, addressed "/v<v>/c<i>".
std::string version_of(int v)
{
    return cue_list(8, 0.2, 0.2,
                    [v](int i) { return "/v" + std::to_string(v) + "/c" + std::to_string(i); });
}

// Every replay loads the list as it is at that moment: each pass fires one
// whole version in order, or nothing when the list is away, never a mix.
TEST_P(CueListChange, EachReplayFiresOneWholeVersion)
{
    const ChangeCase &c = GetParam();
    Rig rig;
    std::string show = rig.home.file("show.mkv");
    std::string list = show + ".csv";
    copy_file(make_clip({2, 25, true}), show);
    write_file(list, version_of(0));

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto end = Clock::now() + std::chrono::seconds(20);
        for (int v = 1; !stop && Clock::now() < end; v++) {
            switch (c.change) {
            case Change::RenamedOver:
                write_file(list + ".new", version_of(v));
                std::filesystem::rename(list + ".new", list);
                break;
            case Change::RewrittenInPlace:
                write_file(list, version_of(v));
                break;
            case Change::RenamedAwayAndBack:
                std::filesystem::rename(list, list + ".away");
                std::this_thread::sleep_for(std::chrono::milliseconds(150 + v * 37 % 200));
                std::filesystem::rename(list + ".away", list);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + v * 53 % 150));
        }
    });

    Mpv mpv({{show}, {"--loop-playlist=inf"}, rig.home.path()});
    bool replayed = rig.out.wait_for("/mpv/start", 30, 5);
    stop = true;
    writer.join();
    ASSERT_TRUE(replayed) << mpv.output().text();
    EXPECT_FALSE(mpv.get_property("time-pos").empty());
    EXPECT_EQ(mpv.quit(10), 0) << mpv.output().text();

    // Split what arrived into passes, one per "/mpv/start"; the last one
    // was cut short by the quit.
    std::vector<std::vector<std::string>> passes;
    for (const std::string &p : rig.out.paths()) {
        if (p == "/mpv/start")
            passes.emplace_back();
        else if (!is_transport(p) && !passes.empty())
            passes.back().push_back(p);
    }
    ASSERT_GE(passes.size(), 5u);
    passes.pop_back();
    int whole = 0;
    std::set<int> versions;
    for (size_t n = 0; n < passes.size(); n++) {
        SCOPED_TRACE("pass " + std::to_string(n));
        const std::vector<std::string> &pass = passes[n];
        if (pass.empty())
            continue;
        int version = -1;
        ASSERT_EQ(sscanf(pass[0].c_str(), "/v%d/", &version), 1) << pass[0];
        std::vector<std::string> expected;
        for (int i = 1; i <= 8; i++)
            expected.push_back("/v" + std::to_string(version) + "/c" + std::to_string(i));
        EXPECT_EQ(pass, expected);
        whole++;
        versions.insert(version);
    }
    // A list renamed over is always there; one rewritten in place is empty
    // for a moment between the truncation and the write, and a load may fall
    // into it.
    if (c.change == Change::RenamedOver) {
        EXPECT_EQ(whole, static_cast<int>(passes.size()));
    }
    if (c.change != Change::RenamedAwayAndBack) {
        EXPECT_GE(whole, static_cast<int>(passes.size()) - 1);
        // Each replay read the list afresh: the versions changed.
        EXPECT_GE(versions.size(), 3u);
    }
}

const ChangeCase kChanges[] = {
    {"RenamedOver", Change::RenamedOver},
    {"RewrittenInPlace", Change::RewrittenInPlace},
    {"RenamedAwayAndBack", Change::RenamedAwayAndBack},
};

INSTANTIATE_TEST_SUITE_P(Flood, CueListChange, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase> &info) {
                             return std::string(info.param.name);
                         });

// "/playlist_next" every 5 ms for 3 s over a looping playlist of three
// files: the player keeps up, every start has its end, a file's cues never
// come from another file's list, and the file left playing fires its own.
TEST(Flood, PlaylistSteppedEveryFiveMilliseconds)
{
    Rig rig;
    std::vector<std::string> files;
    for (const char *name : {"a", "b", "c"}) {
        std::string file = rig.home.file(std::string(name) + ".mkv");
        copy_file(make_clip({4, 25, true}), file);
        write_file(file + ".csv", cue_list(30, 0.1, 0.1, [name](int i) {
                       std::string address = "/";
                       address += name;
                       address += "/";
                       address += std::to_string(i);
                       return address;
                   }));
        files.push_back(file);
    }
    Mpv mpv({files, {"--loop-playlist=inf"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();

    std::thread stepper([&] {
        UdpSender udp(rig.in_port);
        std::string next = osc_message("/playlist_next");
        for (int i = 0; i < 600; i++) {
            udp.send(next);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int answered = 0, asked = 0;
    for (int i = 0; i < 20; i++) {
        asked++;
        answered += !mpv.get_property("playlist-pos").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stepper.join();
    EXPECT_EQ(answered, asked);
    // Once the last step has been carried out, the file left playing fires
    // its own cues.
    wait_settled(mpv.output(), kOscIn, 0.5, 10);
    wait_settled([&] { return count_of(rig.out.paths(), "/mpv/start"); }, 0.5, 10);
    size_t flood_end = rig.out.messages().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string pos = mpv.get_property("playlist-pos");
    EXPECT_TRUE(pos == "0" || pos == "1" || pos == "2") << pos;
    EXPECT_EQ(mpv.quit(10), 0) << mpv.output().text();

    std::vector<std::string> paths = rig.out.paths();
    int starts = 0, ends = 0;
    std::string file_of_pass;
    int last_index = 0;
    bool open = false;
    for (const std::string &p : paths) {
        if (p == "/mpv/start") {
            EXPECT_FALSE(open) << "a start without the end of the file before";
            open = true;
            starts++;
            file_of_pass.clear();
            last_index = 0;
        } else if (p == "/mpv/end") {
            EXPECT_TRUE(open) << "an end without its start";
            open = false;
            ends++;
        } else if (!is_transport(p)) {
            EXPECT_TRUE(open) << p << " outside a file";
            std::string file = p.substr(0, p.find('/', 1));
            int index = atoi(p.c_str() + file.size() + 1);
            if (file_of_pass.empty())
                file_of_pass = file;
            EXPECT_EQ(file, file_of_pass) << "cues of two lists in one file";
            EXPECT_GT(index, last_index) << p;
            last_index = index;
        }
    }
    EXPECT_GE(starts, 20) << "the steps did not reach the player";
    printf("playlist: 600 steps, %d starts, %d ends\n", starts, ends);
    EXPECT_EQ(starts, ends);
    EXPECT_LE(mpv.output().count(kOscIn + "/playlist_next'"), 600);
    // The file that was left playing.
    std::vector<std::string> last_pass;
    for (size_t i = flood_end; i < paths.size(); i++) {
        if (paths[i] == "/mpv/start")
            last_pass.clear();
        else if (!is_transport(paths[i]))
            last_pass.push_back(paths[i]);
    }
    EXPECT_GE(last_pass.size(), 5u) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

} // namespace
