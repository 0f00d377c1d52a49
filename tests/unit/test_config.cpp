// Configuration: the script option that names the file, and the reading of
// the TOML file from the override path or from mpv's configuration folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "plugin/plugin.h"

namespace fs = std::filesystem;

namespace
{

const char kDefaultTail[] = "/.config/mpv/script-opts/mpv-vantrel-plugin.toml";

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/vantrel-config-XXXXXX";
        if (mkdtemp(name) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        path = name;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// HOME as it was before the test, put back afterwards.
struct HomeGuard {
    std::optional<std::string> saved;
    HomeGuard()
    {
        if (const char *home = getenv("HOME"))
            saved = home;
    }
    ~HomeGuard()
    {
        if (saved)
            setenv("HOME", saved->c_str(), 1);
        else
            unsetenv("HOME");
    }
};

void write_file(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good()) << path;
}

int error_lines()
{
    int n = 0;
    for (const syslog_line_t &line : syslog_lines)
        n += line.priority == LOG_ERR;
    return n;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The fields that no configuration key may touch.
void expect_fixed_fields_untouched()
{
    EXPECT_EQ(plugin_cfg.log_targets, 3);
    EXPECT_STREQ(plugin_cfg.addr_pause, "/mpv/pause");
    EXPECT_STREQ(plugin_cfg.addr_unpause, "/mpv/unpause");
    EXPECT_STREQ(plugin_cfg.addr_start, "/mpv/start");
    EXPECT_STREQ(plugin_cfg.addr_end, "/mpv/end");
}

// A reader that opens a FIFO blocking would wait for a writer for ever; this
// plays the writer for a moment now and then, so that such a fault shows as a
// failed expectation rather than a hung test.
class FifoUnblocker
{
  public:
    explicit FifoUnblocker(const std::string &path)
        : thread_([this, path] {
              while (!stop_) {
                  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0)
                      close(fd);
                  usleep(10000);
              }
          })
    {
    }
    ~FifoUnblocker()
    {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int open_fds()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// read_options

TEST(ReadOptions, RefusedPropertyGoesToStderrAndLeavesNoOverride)
{
    fake_host_reset();
    fake_host.script_opts = {{"vantrel_config_file", "/never/used.toml"}};
    fake_host.script_opts_error = MPV_ERROR_PROPERTY_UNAVAILABLE;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_options(fake_handle());
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(err, "Can't get script-opts: property unavailable (-10)\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(syslog_lines.empty());
    EXPECT_STREQ(plugin_opts.config_file, "");
    // mpv filled nothing, so there is nothing to release.
    EXPECT_EQ(fake_host.script_opts_frees, 0);
}

TEST(ReadOptions, KeyScan)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> opts;
        const char *stored;
        int override_lines;
    };
    const Case cases[] = {
        {"empty map", {}, "", 0},
        {"near misses only",
         {{"vantrel_config_file2", "/a"},
          {"Vantrel_config_file", "/b"},
          {"vantrel_config_fil", "/c"},
          {" vantrel_config_file", "/d"},
          {"osc-foo", "/e"}},
         "",
         0},
        {"exact key among near misses",
         {{"vantrel_config_file2", "/a"},
          {"Vantrel_config_file", "/b"},
          {"vantrel_config_file", "/right/one.toml"},
          {"other", "/c"}},
         "/right/one.toml",
         1},
        {"path with spaces and commas kept as given",
         {{"vantrel_config_file", "/my shows/a,b=c.toml"}},
         "/my shows/a,b=c.toml",
         1},
        {"255 characters is the longest path kept",
         {{"vantrel_config_file", "/" + std::string(254, 'p')}},
         nullptr,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_host_reset();
        fake_host.script_opts = c.opts;

        testing::internal::CaptureStdout();
        read_options(fake_handle());
        std::string out = testing::internal::GetCapturedStdout();

        std::string expected = c.stored ? c.stored : c.opts.back().second;
        EXPECT_EQ(plugin_opts.config_file, expected);
        size_t lines = 0;
        for (size_t at = out.find("Configuration file override: "); at != std::string::npos;
             at = out.find("Configuration file override: ", at + 1))
            lines++;
        EXPECT_EQ(lines, static_cast<size_t>(c.override_lines)) << out;
        if (c.override_lines) {
            // The log cuts a message after 255 bytes.
            std::string line = ("Configuration file override: " + expected).substr(0, 255);
            EXPECT_NE(out.find("[mpv-vantrel] " + line + "\n"), std::string::npos) << out;
        }
        EXPECT_EQ(error_lines(), 0);
        EXPECT_EQ(fake_host.script_opts_frees, 1);
    }
}

TEST(ReadOptions, EmptyValueMeansDefaultLocation)
{
    HomeGuard home_guard;
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    write_file(home.path + kDefaultTail, "[osc_in]\nport = 7100\n");
    fake_host_reset();
    fake_host.script_opts = {{"vantrel_config_file", ""}};

    testing::internal::CaptureStdout();
    read_options(fake_handle());
    int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_STREQ(plugin_opts.config_file, "");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(plugin_cfg.osc_in_port, 7100);
    EXPECT_NE(out.find("Configuration file found: " + home.path + kDefaultTail), std::string::npos)
        << out;
}

// A cut override would name some other file, so a path that does not fit is
// refused and the default location is read instead.
TEST(ReadOptions, OverLongOverrideIsRefusedNotCut)
{
    HomeGuard home_guard;
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    write_file(home.path + kDefaultTail, "[osc_out]\nport = 2222\n");

    // 256 characters, ending "/x.toml"; its first 255 name "x.tom", which exists.
    std::string dir = home.path + "/";
    std::string override_path = dir + std::string(256 - dir.size() - 7, 'o') + "/x.toml";
    ASSERT_EQ(override_path.size(), 256u);
    std::string cut = override_path.substr(0, 255);
    write_file(cut, "[osc_out]\nport = 1111\n");
    write_file(override_path, "[osc_out]\nport = 3333\n");

    fake_host_reset();
    fake_host.script_opts = {{"vantrel_config_file", override_path}};
    testing::internal::CaptureStdout();
    read_options(fake_handle());
    int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_STREQ(plugin_opts.config_file, "");
    ASSERT_FALSE(syslog_lines.empty());
    EXPECT_EQ(syslog_lines[0].priority, LOG_ERR);
    EXPECT_NE(syslog_lines[0].text.find(
                  "Configuration file override ignored, path longer than 255 characters"),
              std::string::npos)
        << syslog_lines[0].text;
    EXPECT_EQ(out.find("Configuration file override: "), std::string::npos) << out;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(plugin_cfg.osc_out_port, 2222);
    EXPECT_EQ(fake_host.script_opts_frees, 1);
}

// ---------------------------------------------------------------------------
// read_plugin_conf

TEST(ReadPluginConf, Cases)
{
    enum Target { DEFAULT_PATH, OVERRIDE_PATH };
    enum Kind { MISSING, FILE_, DIRECTORY, FIFO };
    struct Case {
        const char *name;
        std::string text = {};
        Kind kind = FILE_;
        Target target = DEFAULT_PATH;
        bool home = true;
        // A file at the default location that must not be read.
        bool decoy = false;
        int rc = 1;
        std::string out_host = "127.0.0.1";
        int out_port = 9001;
        int in_port = 9002;
        // Substrings of standard output; {path} stands for the file's path.
        std::vector<std::string> logs = {};
        bool found = true;
        int errors = 0;
    };

    const std::string long_host(300, 'h');
    std::string big(1024 * 1024, 'x');
    const std::string head = "[osc_in]\nport = 7000\n#";
    big.replace(0, head.size(), head);

    const Case cases[] = {
        {.name = "no file",
         .kind = MISSING,
         .rc = -1,
         .logs =
             {"[mpv-vantrel] Cannot load configuration file {path} - No such file or directory\n"},
         .found = false,
         .errors = 1},
        {.name = "only osc_in",
         .text = "[osc_in]\nport = 7000\n",
         .in_port = 7000,
         .logs = {"[mpv-vantrel] Configuration file found: {path}\n"}},
        {.name = "full file",
         .text = "[osc_out]\nhost = \"10.1.2.3\"\nport = 8000\n\n[osc_in]\nport = 8001\n",
         .out_host = "10.1.2.3",
         .out_port = 8000,
         .in_port = 8001},
        {.name = "inline tables and a host name",
         .text = "osc_out = { host = \"stage-pc.local\", port = 53000 }\nosc_in = { port = 0 }\n",
         .out_host = "stage-pc.local",
         .out_port = 53000,
         .in_port = 0},
        // A value that cannot be used names its key and keeps that key's
        // default; the other keys are still read.
        {.name = "port written as a string, host still read",
         .text = "[osc_out]\nhost = \"10.0.0.5\"\nport = \"9100\"\n",
         .out_host = "10.0.0.5",
         .logs = {"[mpv-vantrel] Ignoring osc_out.port: expected an integer from 1 to 65535, "
                  "keeping 9001\n"},
         .errors = 1},
        {.name = "ports as float and boolean",
         .text = "[osc_out]\nport = 9100.0\n[osc_in]\nport = true\n",
         .logs = {"Ignoring osc_out.port: expected an integer from 1 to 65535, keeping 9001\n",
                  "Ignoring osc_in.port: expected an integer from 0 to 65535, keeping 9002\n"},
         .errors = 2},
        {.name = "port -1",
         .text = "[osc_out]\nport = -1\n[osc_in]\nport = 7000\n",
         .in_port = 7000,
         .logs = {"Ignoring osc_out.port: expected an integer from 1 to 65535, keeping 9001\n"},
         .errors = 1},
        {.name = "ports above 65535 are not cut",
         .text = "[osc_out]\nport = 70000\n[osc_in]\nport = 0x1_0000_1F40\n",
         .logs = {"Ignoring osc_out.port: expected an integer from 1 to 65535, keeping 9001\n",
                  "Ignoring osc_in.port: expected an integer from 0 to 65535, keeping 9002\n"},
         .errors = 2},
        {.name = "output port 0 names no receiver",
         .text = "[osc_out]\nport = 0\n",
         .logs = {"Ignoring osc_out.port: expected an integer from 1 to 65535, keeping 9001\n"},
         .errors = 1},
        {.name = "the ends of the port ranges",
         .text = "[osc_out]\nport = 65535\n[osc_in]\nport = 65535\n",
         .out_port = 65535,
         .in_port = 65535},
        {.name = "output port 1", .text = "[osc_out]\nport = 1\n", .out_port = 1},
        {.name = "host longer than 255 characters is not cut",
         .text = "[osc_out]\nhost = \"" + long_host + "\"\nport = 8000\n",
         .out_port = 8000,
         .logs = {"Ignoring osc_out.host: longer than 255 characters, keeping 127.0.0.1\n"},
         .errors = 1},
        {.name = "host of 255 characters",
         .text = "[osc_out]\nhost = \"" + long_host.substr(0, 255) + "\"\n",
         .out_host = long_host.substr(0, 255)},
        {.name = "empty host",
         .text = "[osc_out]\nhost = \"\"\nport = 8000\n",
         .out_port = 8000,
         .logs = {"Ignoring osc_out.host: empty, keeping 127.0.0.1\n"},
         .errors = 1},
        {.name = "host with a space",
         .text = "[osc_out]\nhost = \"10.0.0.1 \"\n",
         .logs = {"Ignoring osc_out.host: holds a space or a control character, keeping "
                  "127.0.0.1\n"},
         .errors = 1},
        {.name = "host with a NUL",
         .text = "[osc_out]\nhost = \"10.0.0.1\\u0000x\"\n",
         .logs = {"Ignoring osc_out.host: holds a space or a control character"},
         .errors = 1},
        {.name = "host written as a number",
         .text = "[osc_out]\nhost = 10\nport = 8000\n",
         .out_port = 8000,
         .logs = {"Ignoring osc_out.host: expected a text, keeping 127.0.0.1\n"},
         .errors = 1},
        {.name = "osc_out not a table",
         .text = "osc_out = \"10.0.0.1:8000\"\n[osc_in]\nport = 7000\n",
         .in_port = 7000,
         .logs = {"Ignoring osc_out: expected a table\n"},
         .errors = 1},
        {.name = "position stream interval",
         .text = "[osc_out]\nposition_interval_ms = 100\n[osc_in]\nport = 7000\n",
         .in_port = 7000},
        {.name = "position stream intervals that cannot be",
         .text = "[osc_out]\nposition_interval_ms = 5\n",
         .logs = {"Ignoring osc_out.position_interval_ms: expected 0 (off) or an integer from 10 "
                  "to 60000, keeping 0\n"},
         .errors = 1},
        {.name = "osc_in not a table",
         .text = "osc_in = [7000]\n[osc_out]\nport = 8000\n",
         .out_port = 8000,
         .logs = {"Ignoring osc_in: expected a table\n"},
         .errors = 1},
        {.name = "unknown tables and keys ignored",
         .text =
             "title = \"show\"\n[OSC_OUT]\nport = 1\n[osc_out]\nhost = \"h\"\nport = 1234\nttl = "
             "4\n"
             "[osc_out.extra]\nport = 2\n[other]\nport = 3\n[osc_in]\nport = 4321\nhost = \"x\"\n",
         .out_host = "h",
         .out_port = 1234,
         .in_port = 4321},
        {.name = "empty file", .text = ""},
        {.name = "syntax error",
         .text = "[osc_out]\nport = \n",
         .rc = -1,
         .logs = {"[mpv-vantrel] Configuration file found: {path}\n",
                  "[mpv-vantrel] Cannot parse - ", "(line 2, column "},
         .errors = 1},
        // Nothing of a file that fails to parse is taken, not even what comes
        // before the error.
        {.name = "syntax error after good values",
         .text = "[osc_out]\nhost = \"10.9.9.9\"\nport = 8000\n[osc_in]\nport = 7000\n[osc_out\n",
         .rc = -1,
         .logs = {"Cannot parse - ", "line 6"},
         .errors = 1},
        {.name = "duplicate key",
         .text = "[osc_out]\nport = 8000\nport = 8001\n",
         .rc = -1,
         .logs = {"Cannot parse - ", "line "},
         .errors = 1},
        {.name = "binary garbage",
         .text = std::string("\x00\x01\x02\xff\xfe\x80\x7f garbage\x00\n", 18),
         .rc = -1,
         .logs = {"Cannot parse - ", "line "},
         .errors = 1},
        {.name = "invalid UTF-8 in the host",
         .text = "[osc_out]\nhost = \"10.0.0.\xc3\x28\"\nport = 8000\n",
         .rc = -1,
         .logs = {"Cannot parse - ", "line 2"},
         .errors = 1},
        {.name = "a directory",
         .kind = DIRECTORY,
         .rc = -1,
         .logs = {"[mpv-vantrel] Cannot load configuration file {path} - Is a directory\n"},
         .found = false,
         .errors = 1},
        // A FIFO would block the player's thread waiting for a writer.
        {.name = "a FIFO",
         .kind = FIFO,
         .rc = -1,
         .logs = {"[mpv-vantrel] Cannot load configuration file {path} - "},
         .found = false,
         .errors = 1},
        {.name = "exactly 1 MiB is still read", .text = big, .in_port = 7000},
        {.name = "more than 1 MiB",
         .text = big + "x",
         .rc = -1,
         .logs = {"[mpv-vantrel] Cannot load configuration file {path} - File too large\n"},
         .errors = 1},
        {.name = "HOME unset and no override",
         .text = "[osc_in]\nport = 7000\n",
         .home = false,
         .rc = -1,
         .logs = {"[mpv-vantrel] Not able to determine MPV home directory\n\n"},
         .found = false},
        {.name = "override used without HOME",
         .text = "[osc_out]\nport = 8100\n",
         .target = OVERRIDE_PATH,
         .home = false,
         .out_port = 8100,
         .logs = {"[mpv-vantrel] Configuration file found: {path}\n"}},
        {.name = "override wins over the default location",
         .text = "[osc_out]\nport = 8100\n",
         .target = OVERRIDE_PATH,
         .decoy = true,
         .out_port = 8100},
        {.name = "missing override does not fall back",
         .kind = MISSING,
         .target = OVERRIDE_PATH,
         .decoy = true,
         .rc = -1,
         .logs = {"Cannot load configuration file {path} - No such file or directory"},
         .found = false,
         .errors = 1},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard home_guard;
        TempDir home;
        fake_host_reset();

        std::string path = c.target == DEFAULT_PATH ? home.path + kDefaultTail
                                                    : home.path + "/elsewhere/show config.toml";
        if (c.target == OVERRIDE_PATH)
            snprintf(plugin_opts.config_file, sizeof plugin_opts.config_file, "%s", path.c_str());
        if (c.decoy)
            write_file(home.path + kDefaultTail, "[osc_out]\nport = 1111\n[osc_in]\nport = 1112\n");
        switch (c.kind) {
        case MISSING:
            fs::create_directories(fs::path(path).parent_path());
            break;
        case FILE_:
            write_file(path, c.text);
            break;
        case DIRECTORY:
            fs::create_directories(path);
            break;
        case FIFO:
            fs::create_directories(fs::path(path).parent_path());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
            break;
        }
        if (c.home)
            setenv("HOME", home.path.c_str(), 1);
        else
            unsetenv("HOME");

        std::optional<FifoUnblocker> unblocker;
        if (c.kind == FIFO)
            unblocker.emplace(path);
        testing::internal::CaptureStdout();
        int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
        std::string out = testing::internal::GetCapturedStdout();
        unblocker.reset();

        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(plugin_cfg.osc_out_host, c.out_host.c_str());
        EXPECT_EQ(plugin_cfg.osc_out_port, c.out_port);
        EXPECT_EQ(plugin_cfg.osc_in_port, c.in_port);
        EXPECT_EQ(plugin_cfg.position_interval_ms,
                  std::string(c.name) == "position stream interval" ? 100 : 0);
        expect_fixed_fields_untouched();
        for (const std::string &log : c.logs)
            EXPECT_NE(out.find(replace_all(log, "{path}", path)), std::string::npos)
                << "missing: " << log << "\nin:\n"
                << out;
        EXPECT_EQ(out.find("Configuration file found: ") != std::string::npos, c.found) << out;
        EXPECT_EQ(error_lines(), c.errors) << out;
    }
}

// Texts that crash the TOML library, trip its assertions or reach its
// unreachable branches are refused before it sees them, with the place named.
TEST(ReadPluginConf, TextsTheTomlLibraryCannotTakeAreRefused)
{
    struct Case {
        const char *name;
        std::string text;
        std::string reason; // the log line from "Cannot parse - " on
    };
    std::string deep_key;
    for (int i = 0; i < 250000; i++)
        deep_key += "a.";
    deep_key += "a = 1\n";
    std::string deep_tables = "t = ";
    for (int i = 0; i < 20; i++)
        deep_tables += "{ k = ";
    deep_tables += "1" + std::string(20, '}') + "\n";
    const Case cases[] = {
        {"dotted key 250,000 levels deep", "[osc_in]\nport = 7000\n" + deep_key,
         "nested too deeply (line 3, column 30)"},
        {"table header of 17 parts", "[a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q]\n",
         "nested too deeply (line 1, column 33)"},
        {"arrays nested 200 deep", "a = " + std::string(200, '[') + std::string(200, ']') + "\n",
         "nested too deeply (line 1, column 35)"},
        {"inline tables nested 20 deep", deep_tables, "nested too deeply (line 1, column 65)"},
        {"header that opens with =", "[=", "table header without a name (line 1, column 2)"},
        {"array header that opens with =", "[[ =]]\n",
         "table header without a name (line 1, column 4)"},
        {"header cut by a line break", "[osc_in]\nport = 7000\n[\n",
         "table header without a name (line 3, column 2)"},
        {"header opening with a dot", "[.a]\n", "table header without a name (line 1, column 2)"},
        {"non-ASCII bare key", "p\xc3\xb6rt = 1\n",
         "non-ASCII character outside a string or comment (line 1, column 2)"},
        {"non-ASCII table name", "[osc_out]\nport = 8000\n[\xc3\xa9]\n",
         "non-ASCII character outside a string or comment (line 3, column 2)"},
        {"non-ASCII value",
         "[osc_out]\nport = \xe2\x80\x80"
         "8000\n",
         "non-ASCII character outside a string or comment (line 2, column 8)"},
        {"non-ASCII after the extra quotes of a multi-line string",
         "a = \"\"\"x\"\"\"\"\" \xc3\xa9\n",
         "non-ASCII character outside a string or comment (line 1, column 15)"},
        {"a line break ends a basic string", "a = \"x\n\xc3\xa9 = 1\n",
         "non-ASCII character outside a string or comment (line 2, column 1)"},
        {"an escaped quote does not end a string", "a = \"x\\\"\" \xc3\xa9\n",
         "non-ASCII character outside a string or comment (line 1, column 11)"},
        // The library reads a number up to the next space, quotes and all.
        {"string touching a number", "a = 0\"\"\"\xc3\xa9\"\"\"\n",
         "non-ASCII character outside a string or comment (line 1, column 9)"},
        {"date without its time", "[osc_out]\nport = 8000\nd = 1979-05-27T:00Z\n",
         "not a TOML value (line 3, column 5)"},
        {"bare word that is no value", "a = 1978+-;5=\"k\"\n",
         "not a TOML value (line 1, column 5)"},
        {"array closed by a brace", "a = [ }\n", "unbalanced brackets (line 1, column 7)"},
        {"quote right after a key", "a\"\xc3\xa9\" = 1\n",
         "quote right after a bare word (line 1, column 2)"},
        {"non-ASCII escaped in a multi-line string", "a = \"\"\"\\\xc3\xa9\"\"\"\n",
         "non-ASCII character after a backslash (line 1, column 9)"},
        {"non-ASCII after a line-ending backslash", "a = \"\"\"x\\\n  \n \xc3\xa9\"\"\"\n",
         "non-ASCII character after a backslash (line 3, column 2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard home_guard;
        TempDir home;
        setenv("HOME", home.path.c_str(), 1);
        write_file(home.path + kDefaultTail, c.text);
        fake_host_reset();

        testing::internal::CaptureStdout();
        int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find("[mpv-vantrel] Cannot parse - " + c.reason + "\n"), std::string::npos)
            << out;
        EXPECT_EQ(error_lines(), 1) << out;
        EXPECT_STREQ(plugin_cfg.osc_out_host, "127.0.0.1");
        EXPECT_EQ(plugin_cfg.osc_out_port, 9001);
        EXPECT_EQ(plugin_cfg.osc_in_port, 9002);
    }
}

// What the check lets through still reads as TOML: text outside ASCII in
// strings and comments, a byte-order mark, the nesting a real file may have.
TEST(ReadPluginConf, TextsNearTheRefusedOnesAreRead)
{
    struct Case {
        const char *name;
        std::string text;
        const char *host;
    };
    const std::string tail = "[osc_out]\nhost = 'h'\nport = 7000\n";
    const Case cases[] = {
        {"non-ASCII in a comment and a string",
         "# B\xc3\xbchne links\n[osc_out]\nhost = \"b\xc3\xbchne\" # \xe2\x80\x80\nport = 7000\n",
         "b\xc3\xbchne"},
        {"non-ASCII in a quoted key, a literal and multi-line strings",
         "\"p\xc3\xb6rt\" = 1\nl = 'caf\xc3\xa9 \"'\nm = \"\"\"\n\xc3\xa9\"\"\"\"\"\n"
         "n = '''\xc3\xa9'''''\n" +
             tail,
         "h"},
        {"byte-order mark", "\xef\xbb\xbf" + tail, "h"},
        {"escapes and continuations in basic strings",
         "a = \"\\\\\"\nb = \"\"\"x\\\n  \\\"\"\"\"\nc = \"\"\"\\\n  x \xc3\xa9\"\"\"\n" + tail,
         "h"},
        {"dotted keys, arrays of tables and nested values within the bound",
         "[a.b.c.d.e.f.g]\nx.y.z = [[1.5, 2.5], {p.q = [3]}]\n[[t.u]]\n[[t.u]]\nv = 1\n" + tail,
         "h"},
        {"every kind of bare value",
         "v = [true, false, inf, -nan, +0, -17, 1_000, 0xdead_BEEF, 0o17, 0b1010, 3.14, -0.0, "
         "5e+22, 1E6, 6.626e-34, 1979-05-27T07:32:00Z, 1979-05-27t07:32:00.999-07:00, "
         "1979-05-27 07:32:00, 1979-05-27, 07:32:00.5]\n" +
             tail,
         "h"},
        {"sixteen parts in one key", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p = 1\n" + tail, "h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard home_guard;
        TempDir home;
        setenv("HOME", home.path.c_str(), 1);
        write_file(home.path + kDefaultTail, c.text);
        fake_host_reset();

        testing::internal::CaptureStdout();
        int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(rc, 1) << out;
        EXPECT_STREQ(plugin_cfg.osc_out_host, c.host);
        EXPECT_EQ(plugin_cfg.osc_out_port, 7000);
        EXPECT_EQ(error_lines(), 0) << out;
    }
}

// More receivers: each entry that cannot be used is named and left out.
TEST(ReadPluginConf, Targets)
{
    struct Case {
        const char *name;
        std::string list;
        std::vector<std::pair<std::string, int>> targets;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"names, numbers and a bracketed IPv6 address",
         "[\"10.0.0.2:7000\", \"desk.local:53000\", \"[::1]:9100\"]",
         {{"10.0.0.2", 7000}, {"desk.local", 53000}, {"::1", 9100}},
         {}},
        {"entries that cannot be",
         "[\"10.0.0.2\", \"h:0\", \"h:65536\", \"h:9x\", \":7000\", \"::1:7000\", 5, \"ok:1\"]",
         {{"ok", 1}},
         {"Ignoring osc_out.targets[0]: expected \"host:port\"",
          "Ignoring osc_out.targets[1]: the port is not a number from 1 to 65535",
          "Ignoring osc_out.targets[2]: the port", "Ignoring osc_out.targets[3]: the port",
          "Ignoring osc_out.targets[4]: empty",
          "Ignoring osc_out.targets[5]: an IPv6 address goes in brackets",
          "Ignoring osc_out.targets[6]: expected a text"}},
        {"not a list", "\"10.0.0.2:7000\"", {}, {"Ignoring osc_out.targets: expected a list"}},
        {"at most eight",
         "[\"a:1\", \"b:2\", \"c:3\", \"d:4\", \"e:5\", \"f:6\", \"g:7\", \"h:8\", \"i:9\"]",
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}},
         {"Ignoring osc_out.targets[8]: more than 8 targets"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard home_guard;
        TempDir home;
        setenv("HOME", home.path.c_str(), 1);
        write_file(home.path + kDefaultTail, "[osc_out]\nport = 7001\ntargets = " + c.list + "\n");
        fake_host_reset();
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_plugin_conf(&plugin_cfg, &plugin_opts), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(plugin_cfg.osc_out_port, 7001);
        ASSERT_EQ(plugin_cfg.extra_target_count, static_cast<int>(c.targets.size())) << out;
        for (size_t i = 0; i < c.targets.size(); i++) {
            EXPECT_EQ(plugin_cfg.extra_target_host[i], c.targets[i].first);
            EXPECT_EQ(plugin_cfg.extra_target_port[i], c.targets[i].second);
        }
        for (const std::string &e : c.errors)
            EXPECT_NE(out.find("[mpv-vantrel] " + e), std::string::npos) << e << "\n" << out;
        EXPECT_EQ(error_lines(), static_cast<int>(c.errors.size())) << out;
    }
}

// The input guard: numeric addresses only, kept in canonical text.
TEST(ReadPluginConf, BindAndAllow)
{
    struct Case {
        const char *name;
        std::string lines;
        std::string bind;
        std::vector<std::string> allow; // {"*"}: every sender
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"neither", "", "", {"*"}, {}},
        {"both",
         "bind = \"127.0.0.1\"\nallow = [\"192.168.1.20\", \"0:0::1\"]",
         "127.0.0.1",
         {"192.168.1.20", "::1"},
         {}},
        {"a host name is no address",
         "bind = \"localhost\"\nallow = [\"desk\", \"10.0.0.9\"]",
         "",
         {"10.0.0.9"},
         {"Ignoring osc_in.bind: expected a numeric IPv4 or IPv6 address, keeping every interface",
          "Ignoring osc_in.allow[0]: expected a numeric IPv4 or IPv6 address"}},
        {"an empty list refuses everyone",
         "allow = []",
         "",
         {},
         {"osc_in.allow has no usable address: every sender is refused"}},
        {"not a list",
         "allow = \"10.0.0.9\"",
         "",
         {"*"},
         {"Ignoring osc_in.allow: expected a list of addresses, keeping every sender"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard home_guard;
        TempDir home;
        setenv("HOME", home.path.c_str(), 1);
        write_file(home.path + kDefaultTail, "[osc_in]\nport = 7002\n" + c.lines + "\n");
        fake_host_reset();
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_plugin_conf(&plugin_cfg, &plugin_opts), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(plugin_cfg.osc_in_port, 7002);
        EXPECT_EQ(plugin_cfg.osc_in_bind, c.bind);
        if (c.allow == std::vector<std::string>{"*"}) {
            EXPECT_EQ(plugin_cfg.allow_count, -1);
        } else {
            ASSERT_EQ(plugin_cfg.allow_count, static_cast<int>(c.allow.size())) << out;
            for (size_t i = 0; i < c.allow.size(); i++)
                EXPECT_EQ(plugin_cfg.allow[i], c.allow[i]);
        }
        for (const std::string &e : c.errors)
            EXPECT_NE(out.find("[mpv-vantrel] " + e), std::string::npos) << e << "\n" << out;
        EXPECT_EQ(error_lines(), static_cast<int>(c.errors.size())) << out;
    }
}

// A default path that does not fit the 512-byte buffer is refused, never cut
// to a shorter name that might exist.
TEST(ReadPluginConf, DefaultPathTooLongIsNotCut)
{
    HomeGuard home_guard;
    TempDir root;
    std::string home = root.path;
    while (home.size() < 480)
        home += "/" + std::string(std::min<size_t>(100, 480 - home.size() - 1), 'd');
    ASSERT_EQ(home.size(), 480u);
    std::string full = home + kDefaultTail;
    ASSERT_GT(full.size(), 511u);
    write_file(full.substr(0, 511), "[osc_out]\nport = 1111\n");
    setenv("HOME", home.c_str(), 1);
    fake_host_reset();

    testing::internal::CaptureStdout();
    int rc = read_plugin_conf(&plugin_cfg, &plugin_opts);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(plugin_cfg.osc_out_port, 9001);
    EXPECT_EQ(out.find("Configuration file found: "), std::string::npos) << out;
    // The path fills the log line, so the reason is cut off; the start is what shows.
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].priority, LOG_ERR);
    EXPECT_NE(out.find("[mpv-vantrel] Cannot load configuration file " + root.path),
              std::string::npos)
        << out;
}

// Every way out of the reader leaves no descriptor behind.
TEST(ReadPluginConf, StreamClosedOnEveryPath)
{
    HomeGuard home_guard;
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    std::string path = home.path + kDefaultTail;

    struct Case {
        const char *name;
        int rc;
        void (*make)(const std::string &path);
    };
    const Case cases[] = {
        {"good file", 1, [](const std::string &p) { write_file(p, "[osc_in]\nport = 7000\n"); }},
        {"broken file", -1, [](const std::string &p) { write_file(p, "[osc_in\nport = 7000\n"); }},
        {"too large", -1,
         [](const std::string &p) { write_file(p, std::string(1024 * 1024 + 1, '#')); }},
        {"directory", -1, [](const std::string &p) { fs::create_directories(p); }},
        {"FIFO", -1,
         [](const std::string &p) {
             fs::create_directories(fs::path(p).parent_path());
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_host_reset();
        // Log to the captured system log only: capturing stdout opens files.
        plugin_cfg.log_targets = 1;
        std::error_code ignored;
        fs::remove_all(path, ignored);
        c.make(path);

        int before = open_fds();
        ASSERT_GT(before, 0);
        {
            FifoUnblocker unblocker(path);
            EXPECT_EQ(read_plugin_conf(&plugin_cfg, &plugin_opts), c.rc);
        }
        EXPECT_EQ(open_fds(), before);
    }
}

// ---------------------------------------------------------------------------
// Misuse stops the process and names the argument.

TEST(ConfigDeathTest, NullArgumentsAreNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(read_plugin_conf(nullptr, &plugin_opts), "plugin_cfg");
    EXPECT_DEATH(read_plugin_conf(&plugin_cfg, nullptr), "plugin_opts");
    EXPECT_DEATH(read_options(nullptr), "ctx");
}
