#pragma once
// The player's side of the benchmark binary: just enough of the mpv client
// API for the cue loader and the timer tick, plus a silent syslog.
#include <cstdint>

// "time-pos" as the stub reports it, and how often it was asked.
void bench_host_set_time_pos(double seconds);
int64_t bench_host_time_pos_calls();
void bench_host_reset_time_pos_calls();

// "path": the media path handed to the cue loader.
void bench_host_set_path(const char *path);

// Calls that reached the silent syslog (none should, with logging off).
int64_t bench_host_syslog_calls();

// A handle the stubs accept; never dereferenced.
struct mpv_handle *bench_host_handle();
