// What the threads of the plug-in must not do to each other: overlap two
// sends on the one output address, let a tick see a cue list half replaced;
// and the input server's exact commands, in the order of its table.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lo/lo.h>

#include "fake_host.h"
#include "interpose.h"
#include "plugin/plugin.h"
#include "plugin/remote_command.h"

namespace fs = std::filesystem;

namespace
{

// Takes whatever the plug-in sends, so that nothing piles up in the system.
struct Sink {
    lo_server server = lo_server_new(NULL, NULL);
    Sink()
    {
        lo_server_add_method(server, NULL, NULL, on_message, this);
    }
    ~Sink()
    {
        lo_server_free(server);
    }
    int port() const
    {
        return lo_server_get_port(server);
    }
    static int on_message(const char *, const char *, lo_arg **, int, lo_message, void *)
    {
        return 0;
    }
};

struct TempDir {
    std::string path;
    TempDir()
    {
        char templ[] = "/tmp/vantrel-races-XXXXXX";
        path = mkdtemp(templ);
    }
    ~TempDir()
    {
        fs::remove_all(path);
    }
};

class Races : public testing::Test
{
  protected:
    Sink sink;
    TempDir dir;
    void SetUp() override
    {
        fake_host_reset();
        interpose_reset();
        plugin_cfg.log_targets = 0;
        plugin_cfg.osc_out_port = static_cast<uint16_t>(sink.port());
        ASSERT_EQ(osc_out_open(&state, &plugin_cfg), 0);
        vector_init(&state.cues);
        sched_init(&state);
    }
    void TearDown() override
    {
        interpose_reset();
        clear_cue_list(&state.cues);
        osc_out_close(&state);
        sched_destroy(&state);
        fake_host_reset();
    }
};

// Cue sends (timer thread) and transport sends (plug-in thread) go through
// one liblo address, which is not safe for two threads at once.
TEST_F(Races, SendsFromTwoThreadsNeverOverlap)
{
    const int kEach = 200;
    interpose.linger_us = 200;
    interpose.watch_sends = true;
    std::thread cues([this] {
        for (int i = 0; i < kEach; i++)
            send_osc_message(&state, "/cue/go");
    });
    for (int i = 0; i < kEach; i++)
        on_mpv_pause(&state, i % 2 == 0);
    cues.join();
    interpose.watch_sends = false;

    std::vector<std::pair<int, std::string>> sent = interpose_sent();
    EXPECT_EQ(interpose.overlaps, 0);
    EXPECT_EQ(sent.size(), 2u * kEach) << "the sends did not reach the system";
    int pauses = 0;
    for (const auto &s : sent)
        pauses += s.second == "/mpv/pause";
    EXPECT_EQ(pauses, kEach / 2);
}

// A cue list of `count` cues named prefix+i, all within the second before
// 100 s, written in a shuffled order so that a list not yet sorted shows.
std::string shuffled_list(const std::string &prefix, int count, unsigned seed)
{
    std::vector<int> order(count);
    for (int i = 0; i < count; i++)
        order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    std::string text;
    for (int i : order) {
        char line[96];
        snprintf(line, sizeof line, "00:01:39.%03d,%s%d\n", 100 + i, prefix.c_str(), i);
        text += line;
    }
    return text;
}

// The timer thread ticks while the plug-in thread replaces the list over and
// over: every tick that fires sends one list, sorted, old or new. A new list
// may cut the old one's burst short (its rest belongs to the file that was
// left), but never mixes with it.
TEST_F(Races, TickSeesTheOldOrTheNewSortedListNeverAMix)
{
    const int kA = 300, kB = 200;
    std::string a = dir.path + "/a.mp4", b = dir.path + "/b.mp4";
    std::ofstream(a + ".csv") << shuffled_list("/a/", kA, 1);
    std::ofstream(b + ".csv") << shuffled_list("/b/", kB, 2);
    fake_host.has_position = true;
    fake_host.position = 100.0;

    interpose.watch_sends = true;
    state.running = true;
    pthread_t timer;
    ASSERT_EQ(pthread_create(&timer, NULL, timer_thread, &state), 0);
    std::mt19937 rng(3);
    for (int load = 0; load < 150; load++) {
        fake_host.path = load % 2 ? b : a;
        fake_host.has_path = true;
        load_cue_list(&state);
        usleep(rng() % 15000);
    }
    usleep(50000);
    sched_stop(&state);
    pthread_join(timer, NULL);
    interpose.watch_sends = false;

    // Group the sends by the "time-pos" read of the tick that made them.
    std::vector<std::vector<std::string>> ticks;
    int last = -1;
    for (const auto &[tick, path] : interpose_sent()) {
        if (tick != last)
            ticks.emplace_back();
        last = tick;
        ticks.back().push_back(path);
    }
    std::vector<std::string> whole_a, whole_b;
    for (int i = 1; i <= kA; i++)
        whole_a.push_back("/a/" + std::to_string(i));
    for (int i = 1; i <= kB; i++)
        whole_b.push_back("/b/" + std::to_string(i));
    auto starts = [](const std::vector<std::string> &whole, const std::vector<std::string> &got) {
        return got.size() <= whole.size() && std::equal(got.begin(), got.end(), whole.begin());
    };
    int seen_a = 0, seen_b = 0;
    for (size_t t = 0; t < ticks.size(); t++) {
        SCOPED_TRACE("tick " + std::to_string(t));
        bool is_a = ticks[t] == whole_a, is_b = ticks[t] == whole_b;
        EXPECT_TRUE(starts(whole_a, ticks[t]) || starts(whole_b, ticks[t]))
            << ticks[t].size() << " cues from " << ticks[t].front() << " to " << ticks[t].back();
        seen_a += is_a;
        seen_b += is_b;
    }
    EXPECT_GE(seen_a, 5);
    EXPECT_GE(seen_b, 5);
}

// The input server turns each address into its exact mpv command; a pattern
// runs every method that it matches in the order of the table.
TEST(RemoteCommands, ExactCommandsAndPatternsInTableOrder)
{
    fake_host_reset();
    plugin_cfg.log_targets = 2;
    lo_server probe = lo_server_new(NULL, NULL);
    ASSERT_NE(probe, nullptr);
    plugin_cfg.osc_in_port = static_cast<uint16_t>(lo_server_get_port(probe));
    lo_server_free(probe);

    testing::internal::CaptureStdout();
    osc_server_start(&state, &plugin_cfg);
    bool started = state.osc_server != NULL;
    lo_address to = lo_address_new("127.0.0.1", std::to_string(plugin_cfg.osc_in_port).c_str());

    const struct {
        const char *name;
        const char *address;
        const char *types; // one argument of this type, unless empty
        std::vector<std::string> commands;
    } cases[] = {
        {"pause", "/pause", "", {"cycle pause"}},
        {"next", "/playlist_next", "", {"playlist-next"}},
        {"prev", "/playlist_prev", "", {"playlist-prev"}},
        {"every method", "/*", "", {"cycle pause", "playlist-next", "playlist-prev"}},
        {"both playlist methods", "/playlist_*", "", {"playlist-next", "playlist-prev"}},
        {"pause with an argument", "/pause", "i", {}},
        {"next with an argument", "/playlist_next", "s", {}},
        {"another letter case", "/Pause", "", {}},
        {"another address", "/stop", "", {}},
    };
    size_t total = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = fake_host_commands().size();
        if (c.types[0] == 'i')
            lo_send(to, c.address, "i", 1);
        else if (c.types[0] == 's')
            lo_send(to, c.address, "s", "x");
        else
            lo_send(to, c.address, "");
        // A marker after it: once it is handled, so is the case.
        lo_send(to, "/playlist_prev", "");
        ASSERT_TRUE(fake_host_wait_commands(before + c.commands.size() + 1, 5));
        std::vector<std::string> got = fake_host_commands();
        // The player answers each, as mpv does, so that none waits.
        mpv_event reply = {};
        reply.event_id = MPV_EVENT_COMMAND_REPLY;
        reply.reply_userdata = REMOTE_REPLY_TAG;
        for (size_t i = before; i < got.size(); i++)
            handle_event(&state, &reply);
        std::vector<std::string> expected = c.commands;
        expected.push_back("playlist-prev");
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()),
                  expected);
        total = got.size();
    }
    osc_server_stop(&state);
    lo_address_free(to);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_EQ(total, 17u);
    // "/*" logs each registered path in table order.
    EXPECT_NE(
        out.find("\u2192 OSC IN: '/pause'\n\n[mpv-vantrel] \u2192 OSC IN: '/playlist_next'\n\n"
                 "[mpv-vantrel] \u2192 OSC IN: '/playlist_prev'\n\n"),
        std::string::npos)
        << out;
    fake_host_reset();
}

} // namespace
