// Remote control over OSC with the real player: the three commands, what the
// input drops, a taken input port, and shutdown while commands pour in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

const std::string kOscIn = "\u2192 OSC IN: '";

// A player's HOME whose settings point its output at `out` and its input at
// a port of its own.
struct Rig {
    TempDir home;
    OscReceiver out;
    int in_port = free_udp_port();
    Rig()
    {
        write_default_config(home.path(), out.port(), in_port);
    }
    std::string in_port_text() const
    {
        return std::to_string(in_port);
    }
};

// Waits until the input server listens and the first file is loaded.
bool ready(Mpv &mpv, const Rig &rig)
{
    return mpv.output().wait_for("OSC Server started on port " + rig.in_port_text(), 20) &&
           mpv.output().wait_for("Media file loaded in MPV", 20);
}

// OSC messages to 127.0.0.1 through liblo.
class OscSender
{
  public:
    explicit OscSender(int port)
        : address_(lo_address_new("127.0.0.1", std::to_string(port).c_str()))
    {
    }
    ~OscSender()
    {
        lo_address_free(address_);
    }
    OscSender(const OscSender &) = delete;
    OscSender &operator=(const OscSender &) = delete;

    // Sends `msg` (argument-free when null) and frees it.
    void send(const char *path, lo_message msg = nullptr)
    {
        if (msg == nullptr)
            msg = lo_message_new();
        lo_send_message(address_, path, msg);
        lo_message_free(msg);
    }
    // Sends `msg` wrapped in a bundle with the time tag `when` (by default
    // "at once"), and frees it.
    void send_bundle(const char *path, lo_message msg = nullptr, lo_timetag when = LO_TT_IMMEDIATE)
    {
        if (msg == nullptr)
            msg = lo_message_new();
        lo_bundle bundle = lo_bundle_new(when);
        lo_bundle_add_message(bundle, path, msg);
        lo_send_bundle(address_, bundle);
        lo_bundle_free_recursive(bundle);
    }

  private:
    lo_address address_;
};

// Any bytes as one datagram, without an OSC library in the way.
void send_datagram(int port, const std::string &bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

// The wire bytes of a message, as liblo encodes it; frees `msg`.
std::string message_bytes(const char *path, lo_message msg)
{
    size_t size = 0;
    void *data = lo_message_serialise(msg, path, nullptr, &size);
    std::string bytes(static_cast<const char *>(data), size);
    free(data);
    lo_message_free(msg);
    return bytes;
}

std::string bundle_bytes(const char *path, lo_message msg)
{
    lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
    lo_bundle_add_message(bundle, path, msg);
    size_t size = 0;
    void *data = lo_bundle_serialise(bundle, nullptr, &size);
    std::string bytes(static_cast<const char *>(data), size);
    free(data);
    lo_bundle_free_recursive(bundle);
    return bytes;
}

lo_message with_int(int value)
{
    lo_message msg = lo_message_new();
    lo_message_add_int32(msg, value);
    return msg;
}

// The paths that arrived from index `from` on; only those in `only` unless
// it is empty.
std::vector<std::string> arrived(OscReceiver &out, size_t from = 0,
                                 const std::vector<std::string> &only = {})
{
    std::vector<std::string> paths = out.paths(), kept;
    for (size_t i = from; i < paths.size(); i++) {
        bool wanted = only.empty();
        for (const std::string &p : only)
            wanted |= paths[i] == p;
        if (wanted)
            kept.push_back(paths[i]);
    }
    return kept;
}

TEST(RemoteControl, PauseTogglesFromEachKindOfSender)
{
    Rig rig;
    Mpv mpv({{make_clip({10, 25, true})}, {"--pause"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    ASSERT_EQ(mpv.get_property("pause"), "true");
    ASSERT_TRUE(rig.out.wait_for("/mpv/pause", 20));
    rig.out.wait_quiet(0.3, 5);
    size_t before = rig.out.paths().size();

    OscSender osc(rig.in_port);
    struct Step {
        const char *sender;
        std::function<void()> send;
        const char *pause_after;
    };
    const Step steps[] = {
        {"liblo message", [&] { osc.send("/pause"); }, "false"},
        {"oscsend",
         [&] {
             Process oscsend({"oscsend", "127.0.0.1", rig.in_port_text(), "/pause"}, {});
             EXPECT_EQ(oscsend.wait_exit(10), 0) << oscsend.output().text();
         },
         "true"},
        // liblo takes messages out of bundles.
        {"bundle", [&] { osc.send_bundle("/pause"); }, "false"},
        // A time tag ahead does not hold a command back (liblo would queue the
        // bundle until then, and memory with it).
        {"bundle tagged an hour ahead",
         [&] {
             lo_timetag later;
             lo_timetag_now(&later);
             later.sec += 3600;
             osc.send_bundle("/pause", nullptr, later);
         },
         "true"},
        {"bundle tagged for 2036",
         [&] {
             osc.send_bundle("/pause", nullptr, {0xFFFFFF00u, 0});
         },
         "false"},
    };
    int handled = 0;
    std::vector<std::string> seen = rig.out.paths();
    int pauses = static_cast<int>(std::count(seen.begin(), seen.end(), "/mpv/pause"));
    int unpauses = static_cast<int>(std::count(seen.begin(), seen.end(), "/mpv/unpause"));
    for (const Step &step : steps) {
        SCOPED_TRACE(step.sender);
        step.send();
        handled++;
        EXPECT_TRUE(mpv.output().wait_for(kOscIn + "/pause'", 20, handled)) << mpv.output().text();
        EXPECT_TRUE(mpv.wait_property("pause", step.pause_after, 20));
        bool paused = std::string(step.pause_after) == "true";
        int expected = paused ? ++pauses : ++unpauses;
        EXPECT_TRUE(rig.out.wait_for(paused ? "/mpv/pause" : "/mpv/unpause", 20, expected));
    }
    rig.out.wait_quiet(0.3, 5);
    EXPECT_EQ(arrived(rig.out, before),
              (std::vector<std::string>{"/mpv/unpause", "/mpv/pause", "/mpv/unpause", "/mpv/pause",
                                        "/mpv/unpause"}));
    // Each handled message is one log line followed by an empty one.
    EXPECT_EQ(mpv.output().count("[mpv-vantrel] " + kOscIn + "/pause'\n\n"), 5)
        << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(RemoteControl, PlaylistNextAndPrevStepThroughThePlaylist)
{
    Rig rig;
    std::string clip = make_clip({});
    Mpv mpv({{clip, clip, clip}, {"--pause"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    ASSERT_EQ(mpv.get_property("playlist-pos"), "0");
    ASSERT_TRUE(rig.out.wait_for("/mpv/start", 20));

    OscSender osc(rig.in_port);
    struct Step {
        const char *path;
        const char *pos_after;
    };
    const Step steps[] = {
        {"/playlist_next", "1"}, {"/playlist_next", "2"}, {"/playlist_prev", "1"}};
    int step_count = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.path);
        osc.send(step.path);
        step_count++;
        EXPECT_TRUE(mpv.wait_property("playlist-pos", step.pos_after, 20));
        EXPECT_TRUE(rig.out.wait_for("/mpv/start", 20, step_count + 1));
        EXPECT_TRUE(rig.out.wait_for("/mpv/end", 20, step_count));
    }
    rig.out.wait_quiet(0.3, 5);
    EXPECT_EQ(arrived(rig.out, 0, {"/mpv/start", "/mpv/end"}),
              (std::vector<std::string>{"/mpv/start", "/mpv/end", "/mpv/start", "/mpv/end",
                                        "/mpv/start", "/mpv/end", "/mpv/start"}));
    EXPECT_EQ(mpv.output().count(kOscIn + "/playlist_next'"), 2);
    EXPECT_EQ(mpv.output().count(kOscIn + "/playlist_prev'"), 1);
    EXPECT_EQ(mpv.quit(), 0);
}

// Messages that no method takes: each must leave the player alone and log
// nothing. After each one an argument-free "/playlist_prev" (which does
// nothing on the first and only file) marks that the input has got past it.
TEST(RemoteControl, InputIgnoresWhatNoMethodTakes)
{
    Rig rig;
    Mpv mpv({{make_clip({10, 25, true})}, {"--pause"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    ASSERT_TRUE(rig.out.wait_for("/mpv/pause", 20));
    rig.out.wait_quiet(0.3, 5);
    size_t before = rig.out.paths().size();

    OscSender osc(rig.in_port);
    int port = rig.in_port;
    std::string pause_int = message_bytes("/pause", with_int(1));
    struct Case {
        const char *name;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"int argument", [&] { osc.send("/pause", with_int(1)); }},
        {"float argument",
         [&] {
             lo_message msg = lo_message_new();
             lo_message_add_float(msg, 1.0f);
             osc.send("/pause", msg);
         }},
        {"string argument",
         [&] {
             lo_message msg = lo_message_new();
             lo_message_add_string(msg, "1");
             osc.send("/pause", msg);
         }},
        {"other letter case", [&] { osc.send("/PAUSE"); }},
        {"unknown address", [&] { osc.send("/stop"); }},
        {"random bytes",
         [&] {
             std::string bytes;
             unsigned x = 12345;
             for (int i = 0; i < 64; i++) {
                 x = x * 1103515245u + 12345u;
                 bytes += static_cast<char>(x >> 16);
             }
             bytes[0] = 'x';
             send_datagram(port, bytes);
         }},
        {"argument data cut off",
         [&] { send_datagram(port, pause_int.substr(0, pause_int.size() - 2)); }},
        {"no type tag string", [&] { send_datagram(port, std::string("/pause\0\0", 8)); }},
        {"address without terminator", [&] { send_datagram(port, "/pau"); }},
        {"empty datagram", [&] { send_datagram(port, ""); }},
        {"bundle with argument", [&] { osc.send_bundle("/pause", with_int(1)); }},
        {"bundle cut short",
         [&] {
             std::string bytes = bundle_bytes("/pause", lo_message_new());
             send_datagram(port, bytes.substr(0, bytes.size() - 4));
         }},
    };
    int marks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        osc.send("/playlist_prev");
        marks++;
        ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/playlist_prev'", 20, marks))
            << mpv.output().text();
        EXPECT_EQ(mpv.output().count(kOscIn), marks) << mpv.output().text();
        EXPECT_EQ(mpv.get_property("pause"), "true");
        ASSERT_TRUE(mpv.process().running());
    }
    // The input still works after all that.
    osc.send("/pause");
    EXPECT_TRUE(mpv.wait_property("pause", "false", 20));
    EXPECT_TRUE(rig.out.wait_for("/mpv/unpause", 20));
    rig.out.wait_quiet(0.3, 5);
    EXPECT_EQ(arrived(rig.out, before), (std::vector<std::string>{"/mpv/unpause"}));
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(RemoteControl, PatternRunsNextThenPrev)
{
    Rig rig;
    std::string clip = make_clip({});
    Mpv mpv({{clip, clip, clip}, {"--pause"}, rig.home.path()});
    ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
    ASSERT_EQ(mpv.get_property("playlist-pos"), "0");
    ASSERT_TRUE(rig.out.wait_for("/mpv/start", 20));

    OscSender(rig.in_port).send("/playlist_*");
    ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/playlist_prev'", 20)) << mpv.output().text();
    std::string text = mpv.output().text();
    size_t next_at = text.find(kOscIn + "/playlist_next'");
    size_t prev_at = text.find(kOscIn + "/playlist_prev'");
    ASSERT_NE(next_at, std::string::npos) << text;
    EXPECT_LT(next_at, prev_at) << text;
    EXPECT_EQ(mpv.output().count(kOscIn), 2) << text;
    // Next then prev comes back to the first file; the other order would
    // end on the second, since prev does nothing on the first.
    EXPECT_TRUE(rig.out.wait_for("/mpv/end", 20));
    rig.out.wait_quiet(0.5, 10);
    EXPECT_TRUE(mpv.wait_property("playlist-pos", "0", 10));
    EXPECT_EQ(mpv.quit(), 0);
}

TEST(RemoteControl, TakenInputPortLeavesCuesAndTransportWorking)
{
    Rig rig;
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(rig.in_port));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);

    std::string show = rig.home.file("show.mkv");
    copy_file(make_clip({}), show);
    write_file(show + ".csv", "00:00:00.5,/cue/one\n00:00:01.5,/cue/two\n");
    Mpv mpv({{show}, {}, rig.home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    close(blocker);

    EXPECT_EQ(mpv.output().count("[mpv-vantrel] Can't start OSC server"), 1) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("OSC Server started"), 0);
    EXPECT_TRUE(rig.out.wait_for("/mpv/end", 5));
    EXPECT_EQ(arrived(rig.out, 0, {"/mpv/start", "/cue/one", "/cue/two", "/mpv/end"}),
              (std::vector<std::string>{"/mpv/start", "/cue/one", "/cue/two", "/mpv/end"}));
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

// Sends "/pause" about once a millisecond until stopped, for at most 5 s.
class Flood
{
  public:
    explicit Flood(int port)
        : thread_([this, port] {
              OscSender osc(port);
              auto end = Clock::now() + std::chrono::seconds(5);
              while (!stop_ && Clock::now() < end) {
                  osc.send("/pause");
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Shutdown, QuitWhileRemoteCommandsPourIn)
{
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        Rig rig;
        Mpv mpv({{make_clip({10, 25, true})}, {"--pause"}, rig.home.path()});
        ASSERT_TRUE(ready(mpv, rig)) << mpv.output().text();
        int rc;
        {
            Flood flood(rig.in_port);
            ASSERT_TRUE(mpv.output().wait_for(kOscIn + "/pause'", 10, 20)) << mpv.output().text();
            rc = mpv.quit(20);
        }
        EXPECT_EQ(rc, 0) << mpv.output().text();
        EXPECT_EQ(mpv.output().count("[mpv-vantrel] mpv-vantrel graceful shutdown"), 1);
    }
}

} // namespace
