// The event loop's reactions to player events, and a whole start-up and
// shutdown against the fake host.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "plugin/plugin.h"

namespace
{

// Collects what the plug-in sends, on a free port of 127.0.0.1.
struct Receiver {
    lo_server server = lo_server_new(NULL, NULL);
    std::vector<std::string> paths;

    Receiver()
    {
        lo_server_add_method(server, NULL, NULL, on_message, this);
    }
    ~Receiver()
    {
        lo_server_free(server);
    }
    int port() const
    {
        return lo_server_get_port(server);
    }
    static int on_message(const char *path, const char *, lo_arg **, int, lo_message, void *self)
    {
        static_cast<Receiver *>(self)->paths.push_back(path);
        return 0;
    }
    // Everything that is already in the socket.
    std::vector<std::string> drain()
    {
        while (lo_server_recv_noblock(server, 100) > 0) {
        }
        std::vector<std::string> out;
        out.swap(paths);
        return out;
    }
};

struct TempDir {
    std::string path;
    TempDir()
    {
        char templ[] = "/tmp/vantrel-unit-XXXXXX";
        path = mkdtemp(templ);
    }
    ~TempDir()
    {
        std::filesystem::remove_all(path);
    }
};

void write_text(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

class Events : public ::testing::Test
{
  protected:
    Receiver receiver;
    TempDir dir;

    void SetUp() override
    {
        fake_host_reset();
        plugin_cfg.log_targets = 0;
        plugin_cfg.osc_out_port = static_cast<uint16_t>(receiver.port());
        ASSERT_EQ(osc_out_open(&state, &plugin_cfg), 0);
        vector_init(&state.cues);
        sched_init(&state);
    }
    void TearDown() override
    {
        clear_cue_list(&state.cues);
        osc_out_close(&state);
        sched_destroy(&state);
        fake_host_reset();
    }
    void give_media_with_cues(const std::string &cues)
    {
        std::string media = dir.path + "/show.mp4";
        write_text(media + ".csv", cues);
        fake_host.has_path = true;
        fake_host.path = media;
    }
};

mpv_event event_of(mpv_event_id id, void *data = NULL)
{
    mpv_event e = {};
    e.event_id = id;
    e.data = data;
    return e;
}

TEST_F(Events, PauseChangesSendTransportMessagesAndOddDataIsIgnored)
{
    int on = 1;
    int off = 0;
    mpv_event_property paused = {"pause", MPV_FORMAT_FLAG, &on};
    mpv_event_property resumed = {"pause", MPV_FORMAT_FLAG, &off};
    mpv_event_property no_value = {"pause", MPV_FORMAT_NONE, NULL};
    mpv_event_property flag_without_data = {"pause", MPV_FORMAT_FLAG, NULL};
    mpv_event_property nameless = {NULL, MPV_FORMAT_FLAG, &on};
    mpv_event_property other = {"volume", MPV_FORMAT_FLAG, &on};

    struct Case {
        const char *what;
        mpv_event event;
        std::vector<std::string> sent;
    } cases[] = {
        {"pause true", event_of(MPV_EVENT_PROPERTY_CHANGE, &paused), {"/mpv/pause"}},
        {"pause true again", event_of(MPV_EVENT_PROPERTY_CHANGE, &paused), {"/mpv/pause"}},
        {"pause false", event_of(MPV_EVENT_PROPERTY_CHANGE, &resumed), {"/mpv/unpause"}},
        {"pause without value", event_of(MPV_EVENT_PROPERTY_CHANGE, &no_value), {}},
        {"flag without data", event_of(MPV_EVENT_PROPERTY_CHANGE, &flag_without_data), {}},
        {"property without name", event_of(MPV_EVENT_PROPERTY_CHANGE, &nameless), {}},
        {"property change without data", event_of(MPV_EVENT_PROPERTY_CHANGE), {}},
        {"other property", event_of(MPV_EVENT_PROPERTY_CHANGE, &other), {}},
        {"start file", event_of(MPV_EVENT_START_FILE), {"/mpv/start"}},
        {"end file", event_of(MPV_EVENT_END_FILE), {"/mpv/end"}},
        {"time-out", event_of(MPV_EVENT_NONE), {}},
        {"command reply", event_of(MPV_EVENT_COMMAND_REPLY), {}},
        {"log message", event_of(MPV_EVENT_LOG_MESSAGE), {}},
        {"get property reply", event_of(MPV_EVENT_GET_PROPERTY_REPLY), {}},
        {"set property reply", event_of(MPV_EVENT_SET_PROPERTY_REPLY), {}},
        {"client message", event_of(MPV_EVENT_CLIENT_MESSAGE), {}},
        {"video reconfig", event_of(MPV_EVENT_VIDEO_RECONFIG), {}},
        {"audio reconfig", event_of(MPV_EVENT_AUDIO_RECONFIG), {}},
        {"seek", event_of(MPV_EVENT_SEEK), {}},
        {"queue overflow", event_of(MPV_EVENT_QUEUE_OVERFLOW), {}},
        {"hook", event_of(MPV_EVENT_HOOK), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        handle_event(&state, &c.event);
        EXPECT_EQ(receiver.drain(), c.sent);
    }
}

TEST_F(Events, PathChangeAndRestartLoadOnlyWithoutAPath)
{
    give_media_with_cues("00:00:05,/a\n00:00:06,/b\n");
    mpv_event_property path = {"path", MPV_FORMAT_STRING, NULL};
    mpv_event change = event_of(MPV_EVENT_PROPERTY_CHANGE, &path);

    state.next_cue = -1;
    handle_event(&state, &change);
    EXPECT_EQ(state.next_cue, 0);
    EXPECT_EQ(state.cues.count, 2);

    // A list is in place: a path change loads nothing.
    give_media_with_cues("00:00:05,/only\n");
    handle_event(&state, &change);
    EXPECT_EQ(state.cues.count, 2);

    // The first restart after a load is playback beginning, not a seek:
    // the cue at 5 s that playback passed is still the timer's to fire.
    fake_host.has_position = true;
    fake_host.position = 5.5;
    mpv_event restart = event_of(MPV_EVENT_PLAYBACK_RESTART);
    handle_event(&state, &restart);
    EXPECT_EQ(state.next_cue, 0);

    // After a failed read (-2) a restart re-seeks but does not load.
    state.next_cue = -2;
    handle_event(&state, &restart);
    EXPECT_EQ(state.cues.count, 2);
    EXPECT_EQ(state.next_cue, 1);

    // Without a path, a restart loads first; the cue at 5 s, half a second
    // behind, is still to fire.
    state.next_cue = -1;
    handle_event(&state, &restart);
    EXPECT_EQ(state.cues.count, 1);
    EXPECT_EQ(state.next_cue, 0);

    // A loaded file always loads, whatever next_cue holds; what lies more
    // than a second before the position where it starts counts as passed,
    // later cues fire.
    give_media_with_cues("00:00:01,/x\n00:00:02,/y\n00:00:03,/z\n");
    mpv_event loaded = event_of(MPV_EVENT_FILE_LOADED);
    fake_host.position = 0;
    handle_event(&state, &loaded);
    EXPECT_EQ(state.cues.count, 3);
    EXPECT_EQ(state.next_cue, 0);
    fake_host.position = 2.5;
    handle_event(&state, &loaded);
    EXPECT_EQ(state.next_cue, 1);
    EXPECT_TRUE(receiver.drain().empty());
}

int log_lines_with(const std::string &text)
{
    int n = 0;
    for (const syslog_line_t &line : syslog_lines)
        n += line.text.find(text) != std::string::npos;
    return n;
}

// A file starts as mpv 0.35 reports it, with the event loop held up (by a
// long list, say) while playback runs on: the file's first restart comes
// late. Every cue that playback reached meanwhile fires, or is logged as
// skipped when more than 1 s late; the list is read once for the file.
TEST_F(Events, FirstRestartOfAFileIsNotASeekOverTheCuesReachedMeanwhile)
{
    const struct {
        const char *what;
        double restart_at; // position when the first restart is handled
        double tick_at;    // the timer's next look
        std::vector<std::string> sent;
        std::vector<std::string> skipped;
    } cases[] = {
        {"restart shortly after the start", 0.6, 0.6, {"/early", "/half"}, {}},
        {"restart more than 1 s late", 1.4, 1.4, {"/half"}, {"/early"}},
        {"timer looked before the restart", 1.3, 1.3, {"/half"}, {"/early"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plugin_cfg.log_targets = 1;
        syslog_lines.clear();
        fake_host.has_path = false;
        fake_host.has_position = false;
        load_cue_list(&state); // start-up: no file yet
        ASSERT_EQ(state.next_cue, -1);

        mpv_event_property no_path = {"path", MPV_FORMAT_NONE, NULL};
        mpv_event path_none = event_of(MPV_EVENT_PROPERTY_CHANGE, &no_path);
        handle_event(&state, &path_none);
        mpv_event start = event_of(MPV_EVENT_START_FILE);
        handle_event(&state, &start);
        give_media_with_cues("00:00:03,/three\n00:00:00.02,/early\n00:00:01.8,/late\n"
                             "00:00:00.5,/half\n");
        char *path_text = const_cast<char *>(fake_host.path.c_str());
        mpv_event_property with_path = {"path", MPV_FORMAT_STRING, &path_text};
        mpv_event path_set = event_of(MPV_EVENT_PROPERTY_CHANGE, &with_path);
        handle_event(&state, &path_set);
        EXPECT_EQ(log_lines_with("Attempting to read"), 0) << "the file-loaded event loads";

        fake_host.has_position = true;
        fake_host.position = 0; // mpv's "time-pos" at file-loaded: the start
        mpv_event loaded = event_of(MPV_EVENT_FILE_LOADED);
        handle_event(&state, &loaded);
        EXPECT_EQ(state.next_cue, 0);
        receiver.drain();

        fake_host.position = c.restart_at;
        if (c.tick_at < c.restart_at)
            on_mpv_playback_time_change(&state);
        mpv_event restart = event_of(MPV_EVENT_PLAYBACK_RESTART);
        handle_event(&state, &restart);
        fake_host.position = c.tick_at;
        on_mpv_playback_time_change(&state);
        EXPECT_EQ(receiver.drain(), c.sent);
        for (const std::string &addr : c.skipped)
            EXPECT_EQ(log_lines_with("OSC Trigger '" + addr + "' skipped. Too much jitter"), 1);
        EXPECT_EQ(log_lines_with("skipped"), (int)c.skipped.size());

        // Playback goes on; later restarts are seeks again.
        fake_host.position = 2.0;
        on_mpv_playback_time_change(&state);
        EXPECT_EQ(receiver.drain(), std::vector<std::string>{"/late"});
        fake_host.position = 5.0; // forward over /three: silently
        handle_event(&state, &restart);
        on_mpv_playback_time_change(&state);
        fake_host.position = 0.4; // back: /half, /late and /three again
        handle_event(&state, &restart);
        for (double at : {0.6, 2.0, 3.2}) {
            fake_host.position = at;
            on_mpv_playback_time_change(&state);
        }
        EXPECT_EQ(receiver.drain(), (std::vector<std::string>{"/half", "/late", "/three"}));
        EXPECT_EQ(log_lines_with("Attempting to read"), 1);

        mpv_event end = event_of(MPV_EVENT_END_FILE);
        handle_event(&state, &end);
        receiver.drain();
    }
}

// A slow start: the "path" change is handled before the start-file that is
// already queued behind it. The list is read once, at the path change, and
// the file's cue at 0 is still to fire.
TEST_F(Events, PathAheadOfItsStartFileReadsTheListOnce)
{
    plugin_cfg.log_targets = 1;
    syslog_lines.clear();
    give_media_with_cues("00:00:00,/zero\n00:00:01,/one\n");
    fake_host.has_position = true;
    fake_host.position = 0;
    state.next_cue = -1;
    char *path_text = const_cast<char *>(fake_host.path.c_str());
    mpv_event_property with_path = {"path", MPV_FORMAT_STRING, &path_text};
    mpv_event path_set = event_of(MPV_EVENT_PROPERTY_CHANGE, &with_path);
    mpv_event start = event_of(MPV_EVENT_START_FILE);
    mpv_event loaded = event_of(MPV_EVENT_FILE_LOADED);
    mpv_event restart = event_of(MPV_EVENT_PLAYBACK_RESTART);
    mpv_event end = event_of(MPV_EVENT_END_FILE);
    for (const mpv_event *e : {&path_set, &start, &loaded, &restart})
        handle_event(&state, e);
    EXPECT_EQ(log_lines_with("Attempting to read"), 1);
    on_mpv_playback_time_change(&state);
    EXPECT_EQ(receiver.drain(), (std::vector<std::string>{"/mpv/start", "/zero"}));

    // The next file of the playlist is read on its own file-loaded.
    for (const mpv_event *e : {&end, &start, &loaded})
        handle_event(&state, e);
    EXPECT_EQ(log_lines_with("Attempting to read"), 2);
}

// A file that plays to its end: the cues at or before its end that no tick
// reached (a list read while the whole clip played, a cue in the last frame)
// fire or are logged as skipped before "/mpv/end"; a file stopped early
// leaves the rest unsaid.
TEST_F(Events, EndOfFileAccountsForEveryCueItReached)
{
    const struct {
        const char *what;
        mpv_end_file_reason reason;
        std::vector<std::string> sent;
        int skipped;
    } cases[] = {
        {"played to its end", MPV_END_FILE_REASON_EOF, {"/late", "/at-end", "/mpv/end"}, 1},
        {"stopped", MPV_END_FILE_REASON_STOP, {"/mpv/end"}, 0},
        {"quit", MPV_END_FILE_REASON_QUIT, {"/mpv/end"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plugin_cfg.log_targets = 1;
        syslog_lines.clear();
        give_media_with_cues("00:00:00.02,/early\n00:00:01.5,/late\n00:00:02,/at-end\n"
                             "00:00:02.5,/beyond\n");
        fake_host.has_position = true;
        fake_host.position = 0;
        fake_host.has_duration = true;
        fake_host.duration = 2.0;
        mpv_event loaded = event_of(MPV_EVENT_FILE_LOADED);
        handle_event(&state, &loaded);
        receiver.drain();
        // No tick saw the file play: it ended while the list was read.
        fake_host.has_position = false;
        mpv_event_end_file ended = {};
        ended.reason = c.reason;
        mpv_event end = event_of(MPV_EVENT_END_FILE, &ended);
        handle_event(&state, &end);
        EXPECT_EQ(receiver.drain(), c.sent);
        EXPECT_EQ(log_lines_with("OSC Trigger '/early' skipped. Too much jitter: 1.98"), c.skipped);
        EXPECT_EQ(log_lines_with("skipped"), c.skipped);
        EXPECT_EQ(log_lines_with("/beyond"), 0);
    }
}

// Started before playback, a seek back behind the load's position is still
// a seek: the cues after the new position fire again.
TEST_F(Events, FirstRestartBehindTheLoadPositionReseeks)
{
    give_media_with_cues("00:00:01,/one\n00:00:05,/five\n");
    fake_host.has_position = true;
    fake_host.position = 4;
    mpv_event loaded = event_of(MPV_EVENT_FILE_LOADED);
    handle_event(&state, &loaded);
    EXPECT_EQ(state.next_cue, 1);
    fake_host.position = 0.5;
    mpv_event restart = event_of(MPV_EVENT_PLAYBACK_RESTART);
    handle_event(&state, &restart);
    EXPECT_EQ(state.next_cue, 0);
}

// The whole life of the plug-in against the fake host: start-up in order,
// a few events, shutdown that leaves nothing running or allocated.
TEST(PluginRun, StartsUpRunsEventsAndShutsDownClean)
{
    fake_host_reset();
    Receiver receiver;
    TempDir home;
    // A port the kernel hands out, outside the range liblo draws from.
    int in_port = 0;
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        in_port = ntohs(addr.sin_port);
        close(fd);
    }
    write_text(home.path + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               "[osc_out]\nport = " + std::to_string(receiver.port()) +
                   "\n[osc_in]\nport = " + std::to_string(in_port) + "\n");
    write_text(home.path + "/show.mp4.csv", "00:00:01,/cue/one\n");
    const char *old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path.c_str(), 1);

    fake_host.has_path = true;
    fake_host.path = home.path + "/show.mp4";
    fake_host.events = {event_of(MPV_EVENT_START_FILE), event_of(MPV_EVENT_FILE_LOADED),
                        event_of(MPV_EVENT_END_FILE)};
    plugin_cfg.log_targets = 0;

    EXPECT_EQ(plugin_run(fake_handle()), 0);

    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(plugin_cfg.osc_in_port, in_port);
    EXPECT_EQ(fake_host.observed,
              (std::vector<std::string>{"path", "pause", "core-idle", "speed"}));
    EXPECT_EQ(receiver.drain(), (std::vector<std::string>{"/mpv/start", "/mpv/end"}));
    // Nothing survives the return: no input server, no output address, no cues.
    EXPECT_EQ(state.osc_server, nullptr);
    EXPECT_EQ(state.osc_out, nullptr);
    EXPECT_EQ(state.cues.data, nullptr);
    EXPECT_EQ(state.cues.count, 0);
    EXPECT_FALSE(state.running);
    // The input port is free again once the entry point has returned.
    lo_server again = lo_server_new(std::to_string(in_port).c_str(), NULL);
    EXPECT_NE(again, nullptr);
    if (again)
        lo_server_free(again);
    fake_host_reset();
}

} // namespace
