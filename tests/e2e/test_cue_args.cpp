// Cue arguments in a plain list, with the real player: the exact datagrams
// on a raw socket, and the same messages as liblo's oscdump reads them (a
// second target), from one play of one list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string float_bytes(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return be32(bits);
}

std::string padded(const std::string &text)
{
    return text + std::string(4 - text.size() % 4, '\0');
}

struct ArgCase {
    const char *field;    // as written after the time
    std::string datagram; // "" when nothing is sent
    const char *dumped;   // oscdump's line after its time tag
};

TEST(CueArguments, EachFieldGivesItsDatagram)
{
    const ArgCase cases[] = {
        {"/plain", padded("/plain") + padded(","), "/plain "},
        {"/ch/01/mix/fader 0.75", padded("/ch/01/mix/fader") + padded(",f") + float_bytes(0.75f),
         "/ch/01/mix/fader f 0.750000"},
        {"/composition/layers/1/clips/2/connect 1",
         padded("/composition/layers/1/clips/2/connect") + padded(",i") + be32(1),
         "/composition/layers/1/clips/2/connect i 1"},
        {"/gma3/cmd \"Go+ Sequence 1\"",
         padded("/gma3/cmd") + padded(",s") + padded("Go+ Sequence 1"),
         "/gma3/cmd s \"Go+ Sequence 1\""},
        {"/flags true false", padded("/flags") + padded(",TF"), "/flags TF #T #F"},
        {"/quoted \"say \\\"hi\\\" \\\\ now\"",
         padded("/quoted") + padded(",s") + padded("say \"hi\" \\ now"),
         "/quoted s \"say \"hi\" \\ now\""},
        {"/mixed word -3 2.5e1  7",
         padded("/mixed") + padded(",sifi") + padded("word") + be32(static_cast<uint32_t>(-3)) +
             float_bytes(25.0f) + be32(7),
         "/mixed sifi \"word\" -3 25.000000 7"},
        // Not an address followed by arguments: sent as written, as always.
        {" /lead 1", padded(" /lead 1") + padded(","), nullptr},
        {"light go", padded("light go") + padded(","), nullptr},
    };
    TempDir home;
    RawUdpReceiver raw;
    int dump_port = free_udp_port();
    Process dump({"oscdump", "-L", std::to_string(dump_port)}, {});
    write_file(home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               "[osc_out]\nhost = \"127.0.0.1\"\nport = " + std::to_string(raw.port()) +
                   "\ntargets = [\"127.0.0.1:" + std::to_string(dump_port) +
                   "\"]\n[osc_in]\nport = " + std::to_string(free_udp_port()) + "\n");
    std::string list;
    int n = 0;
    for (const ArgCase &c : cases) {
        char time[16];
        int ms = 300 + 100 * n++;
        snprintf(time, sizeof time, "00:00:%02d.%03d", ms / 1000, ms % 1000);
        list += std::string(time) + "," + c.field + "\n";
    }
    // A quote that is not closed: the cue is not read, and the line is named.
    list += "00:00:01.500,/broken \"not closed\n";
    std::string show = home.file("show.mkv");
    copy_file(make_clip({3, 25, true}), show);
    write_file(show + ".csv", list);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // oscdump listens
    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();

    std::vector<std::string> cues;
    for (const std::string &d : raw.datagrams())
        if (d.rfind("/mpv/", 0) != 0)
            cues.push_back(d);
    ASSERT_EQ(cues.size(), std::size(cases)) << mpv.output().text();
    for (size_t i = 0; i < cues.size(); i++) {
        SCOPED_TRACE(cases[i].field);
        EXPECT_EQ(cues[i], cases[i].datagram);
    }
    EXPECT_EQ(mpv.output().count("Cue on line 10 not read: a quote is not closed"), 1)
        << mpv.output().text();

    ASSERT_TRUE(dump.output().wait_for("/mpv/end", 10)) << dump.output().text();
    dump.kill_now();
    std::string dumped = dump.output().text();
    for (const ArgCase &c : cases) {
        if (c.dumped != nullptr) {
            EXPECT_NE(dumped.find(std::string(" ") + c.dumped + "\n"), std::string::npos)
                << c.dumped << "\n"
                << dumped;
        }
    }
}

} // namespace
