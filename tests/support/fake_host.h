#pragma once
// A stand-in for the mpv client functions and for syslog, linked into the
// unit tests only: it serves what the real player cannot produce on demand
// (an exact playback position, a refused property, a chosen script-opts map).
#include <mpv/client.h>

#include <string>
#include <utility>
#include <vector>

struct fake_host_t {
    // "time-pos": returned while has_position, else MPV_ERROR_PROPERTY_UNAVAILABLE.
    bool has_position = false;
    double position = 0;
    int time_pos_calls = 0;

    // "audio-pts": returned while has_audio, else MPV_ERROR_PROPERTY_UNAVAILABLE.
    bool has_audio = false;
    double audio_pts = 0;
    int audio_pts_calls = 0;

    // "duration": returned while has_duration.
    bool has_duration = false;
    double duration = 0;

    // "path": returned while has_path, else path_error.
    bool has_path = false;
    std::string path;
    int path_error = MPV_ERROR_PROPERTY_UNAVAILABLE;

    // "options/script-opts": a map of these entries, or script_opts_error when negative.
    std::vector<std::pair<std::string, std::string>> script_opts;
    int script_opts_error = 0;
    int script_opts_frees = 0; // calls of mpv_free_node_contents

    // Commands queued through mpv_command_async, each joined by spaces.
    // Appended under a lock, since the input handlers run on liblo's
    // thread: read them there with fake_host_commands().
    std::vector<std::string> commands;
    // When negative, mpv_command_async refuses with it and records nothing.
    int command_error = 0;
    // Properties observed, in order.
    std::vector<std::string> observed;

    // Events that mpv_wait_event hands out in order; then MPV_EVENT_SHUTDOWN.
    std::vector<mpv_event> events;
    size_t next_event = 0;
};

extern fake_host_t fake_host;

// One line that reached syslog: its priority and the formatted text.
struct syslog_line_t {
    int priority;
    std::string text;
};
extern std::vector<syslog_line_t> syslog_lines;

// Back to a fresh host, fresh syslog capture, and the plug-in globals
// (state, plugin_cfg, plugin_opts) as they are when the plug-in is loaded.
void fake_host_reset();

// A copy of the queued commands, safe while the input server runs.
std::vector<std::string> fake_host_commands();
// Waits until at least `count` commands are queued; false on time-out.
bool fake_host_wait_commands(size_t count, double timeout_s);

// A handle that the fake functions accept; never dereferenced.
mpv_handle *fake_handle();
