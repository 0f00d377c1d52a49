// An OSC peer that shares no code with liblo: Pure Data, headless, with its
// own [oscparse] and [oscformat]. It receives the cues and the transport
// messages, and answers one cue with "/pause", which the player obeys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

// Prints every OSC message it receives on `listen` as "OSCIN: list a b"
// for "/a/b"; on "/cue/pd/pause" it sends "/pause" to `answer`. It prints
// "READY: bang" once its socket is bound and its sender connected.
std::string pd_patch(int listen, int answer)
{
    return "#N canvas 0 0 450 300 12;\n"
           "#X obj 10 10 netreceive -u -b " +
           std::to_string(listen) +
           ";\n"
           "#X obj 10 40 oscparse;\n"
           "#X obj 10 70 print OSCIN;\n"
           "#X obj 10 100 list trim;\n"
           "#X obj 10 130 route cue;\n"
           "#X obj 10 160 route pd;\n"
           "#X obj 10 190 route pause;\n"
           "#X obj 10 220 oscformat pause;\n"
           "#X obj 10 250 netsend -u -b;\n"
           "#X obj 200 10 loadbang;\n"
           "#X msg 200 70 connect 127.0.0.1 " +
           std::to_string(answer) +
           ";\n"
           "#X obj 200 100 print READY;\n"
           "#X obj 200 40 t b b;\n"
           "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 1 0 3 0;\n"
           "#X connect 3 0 4 0;\n#X connect 4 0 5 0;\n#X connect 5 0 6 0;\n"
           "#X connect 6 0 7 0;\n#X connect 7 0 8 0;\n#X connect 9 0 12 0;\n"
           "#X connect 12 1 10 0;\n#X connect 10 0 8 0;\n#X connect 12 0 11 0;\n";
}

// The OSC addresses that Pd printed, in order.
std::vector<std::string> pd_received(OutputLog &log)
{
    const std::string tag = "OSCIN: list ";
    std::vector<std::string> out;
    for (const std::string &line : log.lines()) {
        if (line.compare(0, tag.size(), tag) != 0)
            continue;
        std::string path;
        size_t at = tag.size();
        while (at < line.size()) {
            size_t end = line.find(' ', at);
            if (end == std::string::npos)
                end = line.size();
            path += '/';
            path.append(line, at, end - at);
            at = end + 1;
        }
        out.push_back(path);
    }
    return out;
}

TEST(IndependentPeer, PureDataReceivesTheCuesAndPausesThePlayer)
{
    TempDir home;
    int to_pd = free_udp_port();
    int to_player = free_udp_port();
    write_default_config(home.path(), to_pd, to_player);
    std::string patch = home.file("peer.pd");
    write_file(patch, pd_patch(to_pd, to_player));
    Process pd({"puredata", "-nogui", "-nosound", "-nomidi", "-nrt", "-noprefs", "-stderr", "-open",
                patch},
               {"HOME=" + home.path()});
    ASSERT_TRUE(pd.output().wait_for("READY: bang", 20)) << pd.output().text();

    std::string show = home.file("show.mkv");
    copy_file(make_clip({5, 25, true}), show);
    write_file(show + ".csv", "00:00:00.5,/cue/one\n"
                              "00:00:01.0,/cue/pd/pause\n"
                              "00:00:03.0,/cue/three\n");
    Mpv mpv({{show}, {}, home.path()});

    // Pd's "/pause" stops playback between the second and the third cue,
    // which leave it two seconds for the round trip.
    ASSERT_TRUE(pd.output().wait_for("OSCIN: list mpv pause", 20))
        << pd.output().text() << mpv.output().text();
    EXPECT_TRUE(mpv.output().wait_for("\u2192 OSC IN: '/pause'", 5)) << mpv.output().text();
    EXPECT_EQ(mpv.get_property("pause"), "true");
    double stopped_at = mpv.get_double("time-pos");
    EXPECT_GE(stopped_at, 1.0);
    EXPECT_LT(stopped_at, 3.0);
    EXPECT_EQ(pd.output().count("OSCIN: list cue three"), 0);

    mpv.command(R"(["set_property", "pause", false])");
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(pd.output().wait_for("OSCIN: list mpv end", 5)) << pd.output().text();

    std::vector<std::string> got = pd_received(pd.output());
    ASSERT_GE(got.size(), 2u) << pd.output().text();
    // The first "/mpv/unpause" reports the initial value of "pause"; mpv
    // decides whether it comes before or after "/mpv/start".
    std::vector<std::string> tail(got.begin() + 2, got.end());
    std::vector<std::string> head(got.begin(), got.begin() + 2);
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head, (std::vector<std::string>{"/mpv/start", "/mpv/unpause"}));
    EXPECT_EQ(tail, (std::vector<std::string>{"/cue/one", "/cue/pd/pause", "/mpv/pause",
                                              "/mpv/unpause", "/cue/three", "/mpv/end"}))
        << pd.output().text();
}

} // namespace
