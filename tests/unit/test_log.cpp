// log_msg: which outputs a line goes to, its shape on each, the 255-byte
// cut, the priority, and whole lines when several threads log at once.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

namespace
{

const std::string kSyslogTag = "[" VENDOR_ID "." PLUGIN_NAME "] ";
const std::string kStdoutTag = "[" PLUGIN_NAME "] ";

class LogTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        fake_host_reset();
    }
    void TearDown() override
    {
        fake_host_reset();
    }
};

// What the call writes to standard output while it runs.
template <typename F> std::string stdout_of(F call)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, TargetBitsChooseOutputs)
{
    const struct {
        int32_t targets;
        bool to_syslog;
        bool to_stdout;
    } cases[] = {
        {0, false, false},
        {1, true, false},
        {2, false, true},
        {3, true, true},
        // Bits above the first two mean nothing.
        {4, false, false},
        {5, true, false},
        {6, false, true},
        {-1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "log_targets " << c.targets);
        syslog_lines.clear();
        plugin_cfg.log_targets = c.targets;
        std::string out = stdout_of([] { log_msg(0, "OSC Server started on port %d", 9002); });

        if (c.to_syslog) {
            ASSERT_EQ(syslog_lines.size(), 1u);
            EXPECT_EQ(syslog_lines[0].text, kSyslogTag + "OSC Server started on port 9002\n");
        } else {
            EXPECT_TRUE(syslog_lines.empty());
        }
        EXPECT_EQ(out, c.to_stdout ? kStdoutTag + "OSC Server started on port 9002\n" : "");
    }
}

TEST_F(LogTest, LongMessagesAreCutAt255BytesOnBothOutputs)
{
    // "é" is two bytes; placed at 254 it straddles the cut.
    const std::string split_char = std::string(254, 'a') + "\xc3\xa9" + std::string(44, 'b');
    const struct {
        const char *name;
        std::string message;
    } cases[] = {
        {"254 bytes", std::string(254, 'x')},           {"255 bytes", std::string(255, 'x')},
        {"256 bytes", std::string(256, 'x')},           {"300 bytes", std::string(300, 'x')},
        {"multibyte character at the cut", split_char},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_lines.clear();
        const std::string kept = c.message.substr(0, 255);
        std::string out = stdout_of([&] { log_msg(0, "%s", c.message.c_str()); });

        ASSERT_EQ(syslog_lines.size(), 1u);
        EXPECT_EQ(syslog_lines[0].text, kSyslogTag + kept + "\n");
        EXPECT_EQ(out, kStdoutTag + kept + "\n");
    }
}

TEST_F(LogTest, CutMaySplitAMultibyteCharacter)
{
    // "é" is two bytes; at offsets 254 and 255 it straddles the cut.
    std::string message = std::string(254, 'a') + "\xc3\xa9" + "tail";
    std::string out = stdout_of([&] { log_msg(0, "%s", message.c_str()); });
    ASSERT_EQ(out.size(), kStdoutTag.size() + 255 + 1);
    EXPECT_EQ(out.substr(kStdoutTag.size(), 254), std::string(254, 'a'));
    // The lead byte stays, the continuation byte and the rest go.
    EXPECT_EQ(out[out.size() - 2], '\xc3');
    EXPECT_EQ(out.back(), '\n');
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].text.size(), kSyslogTag.size() + 255 + 1);
    EXPECT_EQ(syslog_lines[0].text[syslog_lines[0].text.size() - 2], '\xc3');
}

TEST_F(LogTest, CutAppliesToTheFormattedText)
{
    // The format is short; its expansion is not.
    std::string path(280, 'p');
    std::string out = stdout_of(
        [&] { log_msg(30, "Cannot load configuration file %s - %s", path.c_str(), "x"); });
    std::string expected = ("Cannot load configuration file " + path).substr(0, 255);
    EXPECT_EQ(out, kStdoutTag + expected + "\n");
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].text, kSyslogTag + expected + "\n");
}

TEST_F(LogTest, OnlySeverityThirtyIsAnError)
{
    const struct {
        int severity;
        int priority;
    } cases[] = {
        {30, LOG_ERR},  {0, LOG_INFO},  {29, LOG_INFO},
        {31, LOG_INFO}, {-1, LOG_INFO}, {-30, LOG_INFO},
    };
    plugin_cfg.log_targets = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "severity " << c.severity);
        syslog_lines.clear();
        log_msg(c.severity, "Can't start OSC server");
        ASSERT_EQ(syslog_lines.size(), 1u);
        // Exactly the priority: no facility bits mixed in.
        EXPECT_EQ(syslog_lines[0].priority, c.priority);
    }
}

TEST_F(LogTest, FormatEndingInNewlineLeavesAnEmptyLine)
{
    std::string out = stdout_of([] { log_msg(0, "→ OSC IN: '%s'\n", "/pause"); });
    EXPECT_EQ(out, kStdoutTag + "→ OSC IN: '/pause'\n\n");
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].text, kSyslogTag + "→ OSC IN: '/pause'\n\n");
}

TEST_F(LogTest, ExternalTextIsNeverInterpretedAsFormat)
{
    // A path or OSC address may hold conversions; they must come out as typed.
    const char *hostile = "/cue/%s%n%x%%";
    std::string out = stdout_of([&] { log_msg(0, "◍ Trigger point [%s] reached", hostile); });
    EXPECT_EQ(out, kStdoutTag + "◍ Trigger point [/cue/%s%n%x%%] reached\n");
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].text, kSyslogTag + "◍ Trigger point [/cue/%s%n%x%%] reached\n");
}

TEST_F(LogTest, ClosedStandardOutputStillReachesSystemLog)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    close(STDOUT_FILENO);
    log_msg(30, "Failed to initialize OSC address.");
    log_msg(0, "Configuration loaded successfully.");
    clearerr(stdout);
    ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
    close(saved);

    ASSERT_EQ(syslog_lines.size(), 2u);
    EXPECT_EQ(syslog_lines[0].priority, LOG_ERR);
    EXPECT_EQ(syslog_lines[0].text, kSyslogTag + "Failed to initialize OSC address.\n");
    EXPECT_EQ(syslog_lines[1].text, kSyslogTag + "Configuration loaded successfully.\n");
}

TEST_F(LogTest, LinesFromSeveralThreadsArriveWhole)
{
    // The syslog capture is not thread-safe, so only standard output here.
    plugin_cfg.log_targets = 2;
    const int kThreads = 4;
    const int kLines = 200;
    // Long lines make a torn write likelier to show.
    const std::string padding(180, '.');

    std::string out = stdout_of([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, &padding] {
                for (int n = 0; n < kLines; n++)
                    log_msg(0, "thread %d line %d %s", t, n, padding.c_str());
            });
        }
        for (std::thread &thread : threads)
            thread.join();
    });

    std::set<std::pair<int, int>> seen;
    std::istringstream lines(out);
    std::string line;
    int malformed = 0;
    while (std::getline(lines, line)) {
        int t = -1, n = -1;
        const std::string prefix = kStdoutTag + "thread ";
        if (line.rfind(prefix, 0) == 0 &&
            sscanf(line.c_str() + prefix.size(), "%d line %d", &t, &n) == 2 &&
            line == prefix + std::to_string(t) + " line " + std::to_string(n) + " " + padding) {
            EXPECT_TRUE(seen.insert({t, n}).second) << "line twice: " << line;
        } else if (malformed++ < 5) {
            ADD_FAILURE() << "torn or mixed line: " << line;
        }
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
}

} // namespace
