// What vantrel-cues promises is what the player does: the cues it lists fire
// in real mpv, in the order it lists them, and nothing it leaves out fires;
// a REAPER export that cannot fire says so in the player's log too.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

using Paths = std::vector<std::string>;

// The addresses of the checker's cue table, in its order.
Paths listed_addresses(const std::string &text)
{
    Paths out;
    std::istringstream lines(text);
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string id, time, address;
        if (line.rfind("  id ", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("  ", 0) != 0)
            continue;
        if (words >> id >> time >> address)
            out.push_back(address);
    }
    return out;
}

} // namespace

TEST(CheckerAgainstPlayer, ListedCuesFireInTheListedOrder)
{
    const std::vector<std::pair<const char *, std::string>> lists = {
        {"plain, times out of order and shared", "time,address\n"
                                                 "00:00:02.5,/c\n"
                                                 "00:00:01,/a\n"
                                                 "00:00:02.5,/d\n"
                                                 "00:00:01,/b\n"
                                                 "-1:30:00,/never/negative\n"
                                                 "00:00:03,/e\n"},
        {"Reaper, seconds-based times and a quoted name", "#,Name,Start,End,Length\r\n"
                                                          "M3,\"Late, after\",0:03.000,,\r\n"
                                                          "M1,Intro,0:01.000,,\r\n"
                                                          "M2,Bar,2.1.00,,\r\n"
                                                          "M4,Same,00:00:01:00,,\r\n"
                                                          "M5,Mid,2.000,,\r\n"},
    };
    for (const auto &[what, csv] : lists) {
        SCOPED_TRACE(what);
        OscReceiver out;
        TempDir home;
        write_default_config(home.path(), out.port(), free_udp_port());
        std::string show = home.file("show.mkv");
        copy_file(make_clip({4, 25, true}), show);
        write_file(show + ".csv", csv);

        Process checker({VANTREL_CHECKER_PATH, show}, {});
        EXPECT_EQ(checker.wait_exit(20), 1) << checker.output().text(); // a line is flagged
        Paths listed = listed_addresses(checker.output().text());
        ASSERT_GE(listed.size(), 4u) << checker.output().text();

        Mpv mpv({{show}, {}, home.path()});
        EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
        ASSERT_TRUE(out.wait_for("/mpv/end", 10)) << mpv.output().text();
        Paths fired;
        for (const std::string &p : out.paths())
            if (p != "/mpv/start" && p != "/mpv/end" && p != "/mpv/pause" && p != "/mpv/unpause")
                fired.push_back(p);
        EXPECT_EQ(fired, listed) << checker.output().text() << mpv.output().text();
    }
}

TEST(CheckerAgainstPlayer, DefaultReaperExportFiresNothingAndTheLogSaysWhatToChoose)
{
    OscReceiver out;
    TempDir home;
    write_default_config(home.path(), out.port(), free_udp_port());
    std::string show = home.file("show.mkv");
    copy_file(make_clip({3, 25, true}), show);
    write_file(show + ".csv", "#,Name,Start,End,Length\r\n"
                              "M1,Intro,1.1.00,,\r\n"
                              "M2,\"Verse, take 2\",1.3.00,,\r\n");

    Process checker({VANTREL_CHECKER_PATH, "--quiet", show}, {});
    EXPECT_EQ(checker.wait_exit(20), 1);
    EXPECT_EQ(checker.output().text(), "");

    Mpv mpv({{show}, {}, home.path()});
    EXPECT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/end", 10)) << mpv.output().text();
    for (const std::string &p : out.paths())
        EXPECT_EQ(p.rfind("/mpv/M", 0), std::string::npos) << p;
    EXPECT_GE(mpv.output().count("2 markers never fire, first on line 2: the start time is in "
                                 "REAPER's Measures.Beats format"),
              1)
        << mpv.output().text();
    EXPECT_GE(mpv.output().count("Minutes:Seconds, Seconds or Hours:Minutes:Seconds:Frames"), 1);
}
