// Where the player's settings come from: the file that the script option
// names, and the built-in defaults whenever no file can be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

const std::string kTag = "[mpv-vantrel] ";
const std::string kDefaultTail = "/.config/mpv/script-opts/mpv-vantrel-plugin.toml";

std::string settings(int out_port, int in_port)
{
    return "[osc_out]\nhost = \"127.0.0.1\"\nport = " + std::to_string(out_port) +
           "\n\n[osc_in]\nport = " + std::to_string(in_port) + "\n";
}

// The player's output lines, each without what mpv's status line (which
// ends in a carriage return) left in front of it.
std::vector<std::string> output_lines(Mpv &mpv)
{
    std::vector<std::string> lines = mpv.output().lines();
    for (std::string &line : lines) {
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos)
            line.erase(0, cr + 1);
    }
    return lines;
}

// Index of the first line that is exactly `line`, or -1.
int line_index(const std::vector<std::string> &lines, const std::string &line)
{
    for (int i = 0; i < static_cast<int>(lines.size()); i++)
        if (lines[i] == line)
            return i;
    return -1;
}

int line_starting(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (int i = 0; i < static_cast<int>(lines.size()); i++)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return i;
    return -1;
}

TEST(ConfigFile, OverrideFileSetsBothPorts)
{
    TempDir home;
    OscReceiver out;
    int in_port = free_udp_port();
    // A file at the default place that must not be read: its output port
    // belongs to a receiver that expects nothing.
    OscReceiver decoy;
    write_default_config(home.path(), decoy.port(), free_udp_port());
    // A space in the name: the option value is the whole path.
    std::string file = home.file("show settings.toml");
    write_file(file, settings(out.port(), in_port));

    Mpv mpv(
        {{make_clip({})}, {"--pause", "--script-opts=vantrel_config_file=" + file}, home.path()});
    std::string started = "OSC Server started on port " + std::to_string(in_port);
    ASSERT_TRUE(mpv.output().wait_for(started, 20)) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/start", 20)) << mpv.output().text();

    // An independent sender proves that the input port is the file's.
    Process oscsend({"oscsend", "127.0.0.1", std::to_string(in_port), "/pause"}, {});
    EXPECT_EQ(oscsend.wait_exit(10), 0) << oscsend.output().text();
    EXPECT_TRUE(out.wait_for("/mpv/unpause", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);

    std::vector<std::string> lines = output_lines(mpv);
    int override_at = line_index(lines, kTag + "Configuration file override: " + file);
    int found_at = line_index(lines, kTag + "Configuration file found: " + file);
    int loaded_at = line_index(lines, kTag + "Configuration loaded successfully.");
    int server_at = line_index(lines, kTag + started);
    EXPECT_GE(override_at, 0) << mpv.output().text();
    EXPECT_GT(found_at, override_at) << mpv.output().text();
    EXPECT_GT(loaded_at, found_at) << mpv.output().text();
    EXPECT_GT(server_at, loaded_at) << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel-plugin.toml"), 0) << mpv.output().text();
    decoy.wait_quiet(0.2, 2);
    EXPECT_TRUE(decoy.paths().empty());
}

// A settings file that cannot be used; the player runs with the defaults.
struct Unusable {
    const char *name;
    // Prepares HOME; gives the override path, or "" for none.
    std::string (*prepare)(const std::string &home);
    // The error line, or its beginning when `exact` is false.
    std::string (*error)(const std::string &home);
    bool exact;
    // The file was opened before it failed.
    bool found;
};

const Unusable kUnusable[] = {
    {"missing_default_file", [](const std::string &) { return std::string(); },
     [](const std::string &home) {
         return "Cannot load configuration file " + home + kDefaultTail +
                " - No such file or directory";
     },
     true, false},
    // Valid keys ahead of the error must not be taken either.
    {"broken_toml",
     [](const std::string &home) {
         write_file(home + kDefaultTail,
                    "[osc_out]\nhost = \"10.1.2.3\"\nport = 7000\n[osc_in\nport = 7001\n");
         return std::string();
     },
     [](const std::string &) { return std::string("Cannot parse - "); }, false, true},
    // Texts that crashed the player, or reached undefined behaviour, inside
    // the TOML library.
    {"dotted_key_250000_deep",
     [](const std::string &home) {
         std::string text;
         for (int i = 0; i < 250000; i++)
             text += "a.";
         write_file(home + kDefaultTail, text + "a = 1\n");
         return std::string();
     },
     [](const std::string &) {
         return std::string("Cannot parse - nested too deeply (line 1, column 32)");
     },
     true, true},
    {"header_opening_with_equals",
     [](const std::string &home) {
         write_file(home + kDefaultTail, "[osc_in]\nport = 7001\n[=");
         return std::string();
     },
     [](const std::string &) {
         return std::string("Cannot parse - table header without a name (line 3, column 2)");
     },
     true, true},
    {"non_ascii_key",
     [](const std::string &home) {
         write_file(home + kDefaultTail, "[osc_out]\np\xc3\xb6rt = 7000\n");
         return std::string();
     },
     [](const std::string &) {
         return std::string(
             "Cannot parse - non-ASCII character outside a string or comment (line 2, column 2)");
     },
     true, true},
    {"non_ascii_table",
     [](const std::string &home) {
         write_file(home + kDefaultTail, "[\xc3\xa9]\n");
         return std::string();
     },
     [](const std::string &) {
         return std::string(
             "Cannot parse - non-ASCII character outside a string or comment (line 1, column 2)");
     },
     true, true},
    {"override_is_directory",
     [](const std::string &home) {
         std::filesystem::create_directories(home + "/settings.toml");
         return home + "/settings.toml";
     },
     [](const std::string &home) {
         return "Cannot load configuration file " + home + "/settings.toml - Is a directory";
     },
     true, false},
};

void PrintTo(const Unusable &c, std::ostream *os)
{
    *os << c.name;
}

class UnusableConfig : public testing::TestWithParam<Unusable>
{
};

TEST_P(UnusableConfig, LogsTheReasonAndRunsOnDefaults)
{
    const Unusable &c = GetParam();
    TempDir home;
    std::string override_path = c.prepare(home.path());
    std::vector<std::string> args = {"--pause"};
    if (!override_path.empty())
        args.push_back("--script-opts=vantrel_config_file=" + override_path);

    if (!private_network_available())
        GTEST_SKIP() << "needs a network namespace of its own for the default ports";
    // The defaults are the ports 9001 and 9002: the player gets a network of
    // its own, so that it neither meets nor disturbs anything on the machine.
    MpvOptions options{{make_clip({})}, args, home.path()};
    options.private_network = true;
    Mpv mpv(options);
    // The default output target shows in the log line of each send.
    std::string sent = kTag + "\u2190 OSC message out to 127.0.0.1:9001: /mpv/start";
    ASSERT_TRUE(mpv.output().wait_for(sent, 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);

    std::vector<std::string> lines = output_lines(mpv);
    std::string error = kTag + c.error(home.path());
    int error_at = c.exact ? line_index(lines, error) : line_starting(lines, error);
    ASSERT_GE(error_at, 0) << mpv.output().text();
    // The parser's own message follows the fixed words.
    if (!c.exact) {
        EXPECT_GT(lines[error_at].size(), error.size()) << lines[error_at];
    }
    EXPECT_EQ(mpv.output().count("Configuration loaded successfully."), 0);
    EXPECT_EQ(mpv.output().count("Configuration file found: "), c.found ? 1 : 0)
        << mpv.output().text();
    EXPECT_GE(line_index(lines, kTag + "OSC Server started on port 9002"), 0)
        << mpv.output().text();
    EXPECT_EQ(mpv.output().count("mpv-vantrel graceful shutdown"), 1);
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, UnusableConfig, testing::ValuesIn(kUnusable),
                         [](const testing::TestParamInfo<Unusable> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace
{

// Port 0 lets the system choose the input port; the start-up line names the
// one chosen, and that is where the player listens.
TEST(ConfigFile, InputPortZeroNamesThePortBound)
{
    TempDir home;
    OscReceiver out;
    write_default_config(home.path(), out.port(), 0);
    Mpv mpv({{make_clip({})}, {"--pause"}, home.path()});
    ASSERT_TRUE(mpv.output().wait_for("OSC Server started on port ", 20)) << mpv.output().text();
    ASSERT_TRUE(out.wait_for("/mpv/start", 20)) << mpv.output().text();

    std::vector<std::string> lines = output_lines(mpv);
    int at = line_starting(lines, kTag + "OSC Server started on port ");
    ASSERT_GE(at, 0);
    int port = std::atoi(lines[at].c_str() + (kTag + "OSC Server started on port ").size());
    EXPECT_GT(port, 0) << lines[at];

    Process oscsend({"oscsend", "127.0.0.1", std::to_string(port), "/pause"}, {});
    EXPECT_EQ(oscsend.wait_exit(10), 0) << oscsend.output().text();
    EXPECT_TRUE(out.wait_for("/mpv/unpause", 20)) << mpv.output().text();
    EXPECT_EQ(mpv.quit(), 0);
}

// A host that cannot be used is named in one error line and the default host
// stays, while the port from the same table is still taken.
TEST(ConfigFile, UnusableHostKeepsTheDefault)
{
    struct Case {
        const char *name;
        std::string host_line;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "host = \"\"", "Ignoring osc_out.host: empty, keeping 127.0.0.1"},
        {"300 characters", "host = \"" + std::string(300, 'h') + "\"",
         "Ignoring osc_out.host: longer than 255 characters, keeping 127.0.0.1"},
        {"a number", "host = 127", "Ignoring osc_out.host: expected a text, keeping 127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        OscReceiver out;
        int in_port = free_udp_port();
        write_file(home.path() + kDefaultTail,
                   "[osc_out]\n" + c.host_line + "\nport = " + std::to_string(out.port()) +
                       "\n[osc_in]\nport = " + std::to_string(in_port) + "\n");
        Mpv mpv({{make_clip({})}, {"--pause"}, home.path()});
        EXPECT_TRUE(out.wait_for("/mpv/start", 20)) << mpv.output().text();
        EXPECT_EQ(mpv.quit(), 0);
        std::vector<std::string> lines = output_lines(mpv);
        EXPECT_GE(line_index(lines, kTag + c.error), 0) << mpv.output().text();
        EXPECT_EQ(mpv.output().count("Ignoring "), 1) << mpv.output().text();
        EXPECT_EQ(mpv.output().count("Configuration loaded successfully."), 1);
    }
}

} // namespace
