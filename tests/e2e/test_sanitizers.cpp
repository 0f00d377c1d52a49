// Checks that only the sanitized builds can make. In the AddressSanitizer
// build, LeakSanitizer runs at the player's exit after a load, a play with
// cues and a quit: no leaked block may have been allocated through the
// plug-in. A canary plug-in that leaks on purpose is loaded beside ours, to
// prove that such a leak is reported and traced to the plug-in it came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

using namespace e2e;

namespace
{

#ifdef VANTREL_LEAK_CANARY
// One "Direct/Indirect leak of ..." record with the frames of its allocation.
struct Leak {
    std::string text;
};

std::vector<Leak> read_leaks(const std::string &dir, const std::string &prefix)
{
    std::vector<Leak> leaks;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::string line;
        Leak *open = nullptr;
        while (std::getline(in, line)) {
            if (line.find("leak of ") != std::string::npos) {
                leaks.push_back({line + "\n"});
                open = &leaks.back();
            } else if (open != nullptr && line.rfind("    #", 0) == 0) {
                open->text += line + "\n";
            } else {
                open = nullptr;
            }
        }
    }
    return leaks;
}

// Symbolized frames name our sources, unsymbolized ones our module; mpv
// does not use liblo, so whatever liblo allocated it did for the plug-in.
bool from_plugin(const Leak &leak)
{
    for (const char *mark : {VANTREL_SOURCE_DIR "/src/", "mpv-vantrel-plugin", "liblo.so"})
        if (leak.text.find(mark) != std::string::npos)
            return true;
    return false;
}

#endif

TEST(Sanitizers, LoadPlayAndQuitLeakNothingThePluginAllocated)
{
#ifndef VANTREL_LEAK_CANARY
    GTEST_SKIP() << "a check of the AddressSanitizer build";
#else
    TempDir home;
    OscReceiver desk;
    write_default_config(home.path(), desk.port(), free_udp_port());
    std::string clip = home.file("show.mkv");
    copy_file(make_clip({2, 25, true}), clip);
    write_file(clip + ".csv", "00:00:00.3,/cue/one\n00:00:00.8,/cue/two\n");
    MpvOptions options{{clip}, {"--script=" VANTREL_LEAK_CANARY}, home.path()};
    options.leak_log = home.file("lsan");
    {
        Mpv mpv(options);
        EXPECT_TRUE(desk.wait_for("/cue/two", 30)) << mpv.output().text();
        // The exit code that the harness gives LeakSanitizer: it found the canary.
        EXPECT_EQ(mpv.wait_exit(60), 23) << mpv.output().text();
    }
    std::vector<Leak> leaks = read_leaks(home.path(), "lsan");
    int canaries = 0;
    for (const Leak &leak : leaks) {
        canaries += leak.text.find("leak_canary") != std::string::npos;
        EXPECT_FALSE(from_plugin(leak)) << leak.text;
    }
    EXPECT_EQ(canaries, 1) << "LeakSanitizer did not report the canary's leak";
#endif
}

} // namespace
