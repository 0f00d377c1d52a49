// Cue addresses go out exactly as the list gives them, checked on the wire
// with a plain socket: no OSC library between the plug-in and the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

bool is_transport(const std::string &datagram)
{
    return datagram.rfind("/mpv/", 0) == 0;
}

TEST(Wire, EmptyAndSlashlessCueAddressesGoOutUnchanged)
{
    RawUdpReceiver raw;
    TempDir home;
    write_default_config(home.path(), raw.port(), free_udp_port());
    std::string show = home.file("show.mkv");
    copy_file(make_clip({2, 25, true}), show);
    write_file(show + ".csv", "00:00:00.3,\n"
                              "00:00:00.6,no/slash\n"
                              "00:00:00.9,/after\n");
    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
    ASSERT_TRUE(raw.wait_for_count(6, 5)) << mpv.output().text();

    std::vector<std::string> cues;
    for (const std::string &d : raw.datagrams())
        if (!is_transport(d))
            cues.push_back(d);
    // An empty address is four NUL bytes, then the type tag string ",".
    const std::string empty("\0\0\0\0,\0\0\0", 8);
    const std::string slashless("no/slash\0\0\0\0,\0\0\0", 16);
    const std::string after("/after\0\0,\0\0\0", 12);
    ASSERT_EQ(cues.size(), 3u) << mpv.output().text();
    EXPECT_EQ(cues[0].size(), 8u);
    EXPECT_EQ(cues[0], empty);
    EXPECT_EQ(cues[1], slashless);
    EXPECT_EQ(cues[2], after);
    EXPECT_EQ(mpv.output().count("Failed to send"), 0) << mpv.output().text();
}

} // namespace
