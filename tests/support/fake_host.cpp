#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "plugin/plugin.h"

fake_host_t fake_host;

// liblo picks "any free port" from rand(): unseeded, every test process would
// try the same ports in the same order and race the others run beside it.
static const int seeded_ports =
    (srand(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(NULL))), 0);
std::vector<syslog_line_t> syslog_lines;

static int handle_token;
static std::mutex commands_mutex;
static std::condition_variable commands_cv;

std::vector<std::string> fake_host_commands()
{
    std::lock_guard<std::mutex> lock(commands_mutex);
    return fake_host.commands;
}

bool fake_host_wait_commands(size_t count, double timeout_s)
{
    std::unique_lock<std::mutex> lock(commands_mutex);
    return commands_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                [count] { return fake_host.commands.size() >= count; });
}

mpv_handle *fake_handle()
{
    return reinterpret_cast<mpv_handle *>(&handle_token);
}

void fake_host_reset()
{
    {
        std::lock_guard<std::mutex> lock(commands_mutex);
        fake_host = fake_host_t();
    }
    syslog_lines.clear();
    plugin_cfg = plugin_cfg_defaults;
    memset(&plugin_opts, 0, sizeof plugin_opts);
    // The state record is all zero at load; rebuild it that way.
    state.~plugin_state_t();
    memset(static_cast<void *>(&state), 0, sizeof state);
    new (&state) plugin_state_t();
    state.mpv = fake_handle();
}

static char *dup_text(const std::string &s)
{
    char *copy = static_cast<char *>(malloc(s.size() + 1));
    memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

extern "C" {

int mpv_get_property(mpv_handle *, const char *name, mpv_format format, void *data)
{
    if (strcmp(name, "time-pos") == 0 && format == MPV_FORMAT_DOUBLE) {
        // The timer thread and the plug-in thread both ask.
        __atomic_fetch_add(&fake_host.time_pos_calls, 1, __ATOMIC_RELAXED);
        if (!fake_host.has_position)
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        *static_cast<double *>(data) = fake_host.position;
        return 0;
    }
    if (strcmp(name, "audio-pts") == 0 && format == MPV_FORMAT_DOUBLE) {
        __atomic_fetch_add(&fake_host.audio_pts_calls, 1, __ATOMIC_RELAXED);
        if (!fake_host.has_audio)
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        *static_cast<double *>(data) = fake_host.audio_pts;
        return 0;
    }
    if (strcmp(name, "duration") == 0 && format == MPV_FORMAT_DOUBLE) {
        if (!fake_host.has_duration)
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        *static_cast<double *>(data) = fake_host.duration;
        return 0;
    }
    if (strcmp(name, "path") == 0 && format == MPV_FORMAT_STRING) {
        if (!fake_host.has_path)
            return fake_host.path_error;
        *static_cast<char **>(data) = dup_text(fake_host.path);
        return 0;
    }
    if (strcmp(name, "options/script-opts") == 0 && format == MPV_FORMAT_NODE) {
        if (fake_host.script_opts_error < 0)
            return fake_host.script_opts_error;
        int n = static_cast<int>(fake_host.script_opts.size());
        auto *list = static_cast<mpv_node_list *>(calloc(1, sizeof(mpv_node_list)));
        list->num = n;
        list->keys = static_cast<char **>(calloc(n + 1, sizeof(char *)));
        list->values = static_cast<mpv_node *>(calloc(n + 1, sizeof(mpv_node)));
        for (int i = 0; i < n; i++) {
            list->keys[i] = dup_text(fake_host.script_opts[i].first);
            list->values[i].format = MPV_FORMAT_STRING;
            list->values[i].u.string = dup_text(fake_host.script_opts[i].second);
        }
        auto *node = static_cast<mpv_node *>(data);
        node->format = MPV_FORMAT_NODE_MAP;
        node->u.list = list;
        return 0;
    }
    return MPV_ERROR_PROPERTY_NOT_FOUND;
}

void mpv_free_node_contents(mpv_node *node)
{
    fake_host.script_opts_frees++;
    if (node->format != MPV_FORMAT_NODE_MAP || node->u.list == NULL)
        return;
    mpv_node_list *list = node->u.list;
    for (int i = 0; i < list->num; i++) {
        free(list->keys[i]);
        free(list->values[i].u.string);
    }
    free(list->keys);
    free(list->values);
    free(list);
    node->format = MPV_FORMAT_NONE;
}

void mpv_free(void *data)
{
    free(data);
}

const char *mpv_error_string(int error)
{
    switch (error) {
    case MPV_ERROR_PROPERTY_UNAVAILABLE:
        return "property unavailable";
    case MPV_ERROR_PROPERTY_NOT_FOUND:
        return "property not found";
    default:
        return "error";
    }
}

int mpv_observe_property(mpv_handle *, uint64_t, const char *name, mpv_format)
{
    fake_host.observed.push_back(name);
    return 0;
}

int mpv_command_async(mpv_handle *, uint64_t, const char **args)
{
    if (fake_host.command_error < 0)
        return fake_host.command_error;
    std::string joined;
    for (int i = 0; args[i] != NULL; i++) {
        if (i)
            joined += ' ';
        joined += args[i];
    }
    {
        std::lock_guard<std::mutex> lock(commands_mutex);
        fake_host.commands.push_back(joined);
    }
    commands_cv.notify_all();
    return 0;
}

mpv_event *mpv_wait_event(mpv_handle *, double)
{
    static mpv_event current;
    if (fake_host.next_event < fake_host.events.size()) {
        current = fake_host.events[fake_host.next_event++];
    } else {
        current = mpv_event();
        current.event_id = MPV_EVENT_SHUTDOWN;
    }
    return &current;
}

// Captures the plug-in's system-log lines instead of writing them.
void syslog(int priority, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    syslog_lines.push_back({priority, text});
}

} // extern "C"
