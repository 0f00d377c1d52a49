// Stand-ins for the client functions the real player provides. They answer
// at once and without locking, so that a timing shows our code, not a host.
#include "bench_host.h"

#include <mpv/client.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
std::atomic<double> time_pos{0.0};
std::atomic<int64_t> time_pos_calls{0};
std::atomic<int64_t> syslog_calls{0};
std::string media_path;
// Any non-null address will do: the stubs never look behind it.
char handle_storage;
mpv_event none_event; // MPV_EVENT_NONE, all zero
} // namespace

void bench_host_set_time_pos(double seconds)
{
    time_pos.store(seconds, std::memory_order_relaxed);
}

int64_t bench_host_time_pos_calls()
{
    return time_pos_calls.load(std::memory_order_relaxed);
}

void bench_host_reset_time_pos_calls()
{
    time_pos_calls.store(0, std::memory_order_relaxed);
}

void bench_host_set_path(const char *path)
{
    media_path = path != nullptr ? path : "";
}

int64_t bench_host_syslog_calls()
{
    return syslog_calls.load(std::memory_order_relaxed);
}

mpv_handle *bench_host_handle()
{
    return reinterpret_cast<mpv_handle *>(&handle_storage);
}

extern "C" {

int mpv_get_property(mpv_handle *, const char *name, mpv_format format, void *data)
{
    if (name == nullptr || data == nullptr)
        return MPV_ERROR_INVALID_PARAMETER;
    if (strcmp(name, "time-pos") == 0) {
        time_pos_calls.fetch_add(1, std::memory_order_relaxed);
        if (format != MPV_FORMAT_DOUBLE)
            return MPV_ERROR_PROPERTY_FORMAT;
        *static_cast<double *>(data) = time_pos.load(std::memory_order_relaxed);
        return 0;
    }
    if (strcmp(name, "path") == 0) {
        if (format != MPV_FORMAT_STRING)
            return MPV_ERROR_PROPERTY_FORMAT;
        if (media_path.empty())
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        char *copy = strdup(media_path.c_str());
        if (copy == nullptr)
            return MPV_ERROR_NOMEM;
        *static_cast<char **>(data) = copy;
        return 0;
    }
    return MPV_ERROR_PROPERTY_NOT_FOUND;
}

void mpv_free(void *data)
{
    free(data);
}

const char *mpv_error_string(int)
{
    return "error (benchmark host)";
}

int mpv_observe_property(mpv_handle *, uint64_t, const char *, mpv_format)
{
    return 0;
}

mpv_event *mpv_wait_event(mpv_handle *, double)
{
    return &none_event;
}

int mpv_command_async(mpv_handle *, uint64_t, const char **)
{
    return 0;
}

void mpv_free_node_contents(mpv_node *)
{
}

// Replaces the C library's: the benchmark must not fill the system log.
void syslog(int, const char *, ...)
{
    syslog_calls.fetch_add(1, std::memory_order_relaxed);
}

} // extern "C"
