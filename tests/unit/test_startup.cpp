// Start-up against the fake host where the real player cannot make it fail:
// the configuration line, the two failure returns and what they leave
// behind, and the lines of the two events that may start a load.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "interpose.h"
#include "plugin/plugin.h"

namespace fs = std::filesystem;

namespace
{

const char kConfigTail[] = "/.config/mpv/script-opts/mpv-vantrel-plugin.toml";

// A port that the kernel hands out on 127.0.0.1 and that nothing holds.
int free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// True when a UDP socket can take the port on every interface, as the
// input server does.
bool port_is_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

int open_fds()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

void write_text(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The index of the first system-log line holding `text`, or -1.
int line_of(const std::string &text)
{
    for (size_t i = 0; i < syslog_lines.size(); i++)
        if (syslog_lines[i].text.find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// A HOME of its own with a settings file on free ports, put back after.
class StartUp : public testing::Test
{
  protected:
    std::string home;
    int out_port = free_port();
    int in_port = free_port();
    std::optional<std::string> saved_home;

    void SetUp() override
    {
        char templ[] = "/tmp/vantrel-startup-XXXXXX";
        home = mkdtemp(templ);
        if (const char *h = getenv("HOME"))
            saved_home = h;
        setenv("HOME", home.c_str(), 1);
        fake_host_reset();
        interpose_reset();
        plugin_cfg.log_targets = 1;
    }
    void TearDown() override
    {
        interpose_reset();
        fake_host_reset();
        if (saved_home)
            setenv("HOME", saved_home->c_str(), 1);
        else
            unsetenv("HOME");
        fs::remove_all(home);
    }
    void write_settings(const std::string &text)
    {
        write_text(home + kConfigTail, text);
    }
    void write_ports()
    {
        write_settings("[osc_out]\nport = " + std::to_string(out_port) +
                       "\n[osc_in]\nport = " + std::to_string(in_port) + "\n");
    }
};

// The line follows a reader that succeeded, and no other. The output address
// is refused in every case, so that start-up ends before anything binds the
// default ports that a failed read leaves.
TEST_F(StartUp, ConfigurationLineOnlyAfterASuccessfulRead)
{
    const struct {
        const char *name;
        const char *settings; // nullptr: no file
        bool loaded;
    } cases[] = {
        {"valid file", "[osc_out]\nport = 7777\n", true},
        {"empty file", "", true},
        {"no file", nullptr, false},
        {"broken file", "[osc_out\nport = 7777\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_host_reset();
        plugin_cfg.log_targets = 1;
        fs::remove_all(home + "/.config");
        if (c.settings)
            write_settings(c.settings);
        interpose.fail_address_new = true;

        EXPECT_EQ(plugin_run(fake_handle()), -1);
        int found = line_of("Configuration file found: " + home + kConfigTail);
        int loaded = line_of("Configuration loaded successfully.");
        EXPECT_EQ(found >= 0, c.settings != nullptr);
        if (c.loaded) {
            ASSERT_GE(loaded, 0);
            EXPECT_GT(loaded, found);
            EXPECT_EQ(syslog_lines[loaded].priority, LOG_INFO);
        } else {
            EXPECT_EQ(loaded, -1);
        }
    }
}

// Step 5: no output address. One error line ends the start-up; nothing
// has been started or observed.
TEST_F(StartUp, NoOutputAddressReturnsBeforeAnythingStarts)
{
    write_ports();
    interpose.fail_address_new = true;
    int fds = open_fds();

    EXPECT_EQ(plugin_run(fake_handle()), -1);

    int failed = line_of("Failed to initialize OSC address.");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(syslog_lines[failed].priority, LOG_ERR);
    EXPECT_EQ(failed, static_cast<int>(syslog_lines.size()) - 1) << "lines after the failure";
    EXPECT_TRUE(fake_host.observed.empty());
    EXPECT_EQ(interpose.servers_made, 0);
    EXPECT_EQ(interpose.timer_threads_started, 0);
    EXPECT_EQ(state.osc_out, nullptr);
    EXPECT_EQ(state.osc_server, nullptr);
    EXPECT_TRUE(port_is_free(in_port));
    EXPECT_EQ(open_fds(), fds);
}

// Step 11: no timer thread. The error line, and the input server, the
// output address and the cue list are gone when the entry point returns.
TEST_F(StartUp, NoTimerThreadReturnsWithEverythingFreed)
{
    write_ports();
    write_text(home + "/show.mp4.csv", "00:00:01,/cue/one\n00:00:02,/cue/two\n");
    fake_host.has_path = true;
    fake_host.path = home + "/show.mp4";
    interpose.fail_timer_thread = true;
    int fds = open_fds();

    EXPECT_EQ(plugin_run(fake_handle()), -1);

    EXPECT_EQ(interpose.timer_threads_refused, 1) << "the timer thread was not asked for";
    int failed = line_of("Fatal: Unable to create thread");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(syslog_lines[failed].priority, LOG_ERR);
    EXPECT_GT(failed, line_of("OSC Server started on port " + std::to_string(in_port)));
    EXPECT_EQ(line_of("graceful shutdown"), -1);
    // Made, then freed.
    EXPECT_EQ(interpose.servers_made, 1);
    EXPECT_EQ(interpose.servers_freed, 1);
    EXPECT_GE(interpose.addresses_made, 1);
    EXPECT_EQ(interpose.addresses_freed, interpose.addresses_made);
    EXPECT_EQ(state.osc_server, nullptr);
    EXPECT_EQ(state.osc_out, nullptr);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.cues.count, 0);
    EXPECT_EQ(state.cues.data, nullptr);
    EXPECT_TRUE(port_is_free(in_port));
    EXPECT_EQ(open_fds(), fds);
}

// The whole life, for comparison: what a good start-up makes, shutdown frees.
TEST_F(StartUp, GracefulShutdownFreesWhatStartUpMade)
{
    write_ports();
    int fds = open_fds();
    EXPECT_EQ(plugin_run(fake_handle()), 0);
    EXPECT_EQ(interpose.timer_threads_started, 1);
    EXPECT_EQ(interpose.servers_made, 1);
    EXPECT_EQ(interpose.servers_freed, 1);
    EXPECT_EQ(interpose.addresses_freed, interpose.addresses_made);
    EXPECT_GE(line_of("graceful shutdown"), 0);
    EXPECT_TRUE(port_is_free(in_port));
    EXPECT_EQ(open_fds(), fds);
}

mpv_event event_of(mpv_event_id id, void *data = NULL)
{
    mpv_event e = {};
    e.event_id = id;
    e.data = data;
    return e;
}

// "path" changes and playback restarts announce a load only when there is
// no path yet (next_cue -1), and then the load follows.
TEST_F(StartUp, PathChangeAndRestartLinesOnlyWithoutAPath)
{
    vector_init(&state.cues);
    init_cue_lock(&state.lock);
    write_text(home + "/show.mp4.csv", "00:00:05,/a\n00:00:06,/b\n");
    fake_host.has_path = true;
    fake_host.path = home + "/show.mp4";
    fake_host.has_position = true;
    fake_host.position = 5.5;
    mpv_event_property path = {"path", MPV_FORMAT_STRING, NULL};
    const mpv_event change = event_of(MPV_EVENT_PROPERTY_CHANGE, &path);
    const mpv_event restart = event_of(MPV_EVENT_PLAYBACK_RESTART);
    const char *kPathLine = "MPV player path changed";
    const char *kRestartLine = "Playback restart in MPV, trying to load time code list";

    const struct {
        const char *name;
        const mpv_event *event;
        int32_t next_before;
        const char *line; // nullptr: neither line
        int32_t next_after;
    } cases[] = {
        // A load leaves pending what lies within a second behind the position.
        {"path change without a path", &change, -1, kPathLine, 0},
        {"path change with a list", &change, 1, nullptr, 1},
        {"path change after a failed read", &change, -2, nullptr, -2},
        {"restart without a path", &restart, -1, kRestartLine, 0},
        {"restart with a list", &restart, 0, nullptr, 1},
        {"restart after a failed read", &restart, -2, nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_lines.clear();
        state.next_cue = c.next_before;
        handle_event(&state, c.event);
        EXPECT_EQ(line_of(kPathLine) >= 0, c.line == kPathLine);
        EXPECT_EQ(line_of(kRestartLine) >= 0, c.line == kRestartLine);
        if (c.line) {
            // The line comes first, then the load it announces.
            int at = line_of(c.line);
            int load = line_of("Attempting to read timecode CSV: ");
            EXPECT_GE(at, 0);
            EXPECT_GT(load, at);
        }
        EXPECT_EQ(state.next_cue, c.next_after);
    }
    clear_cue_list(&state.cues);
    pthread_mutex_destroy(&state.lock);
}

} // namespace
