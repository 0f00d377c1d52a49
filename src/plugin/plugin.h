#pragma once
// The plug-in's records and the operations that work on them.
//
// Threads: the plug-in thread (mpv's, running mpv_open_cplugin), the timer
// thread and liblo's OSC server thread.
// Locks: state.lock guards cues and next_cue (a whole list replacement, a
// re-seek and each timer tick hold it); state.send_lock guards every send
// through osc_out. When both are held, lock is taken first.
#include <lo/lo.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "plugin/mpv_api.h"
#include "vector/vector.h"

#define PLUGIN_NAME "mpv-vantrel"
#define PLUGIN_BUILD "241220"

#define OSC_HOST_SIZE 256
#define OSC_ADDR_SIZE 128
#define OSC_MAX_EXTRA_TARGETS 8
#define OSC_MAX_ALLOWED 16
#define OSC_NUMERIC_SIZE 64
#define CONFIG_PATH_SIZE 256

// The playback clock as the timer thread predicts it between readings.
// -- protected by plugin_state_t.lock
typedef struct sched_clock {
    bool paused;      // "pause"
    bool idle;        // "core-idle": paused, buffering, restarting or nothing playing
    double speed;     // "speed"; 0 (not told yet) counts as 1
    bool anchored;    // a reading taken since the last change
    bool audio;       // it came from "audio-pts", else from "time-pos"
    double position;  // the reading, in media seconds
    double wall;      // when it was taken, monotonic seconds
    double span;      // how long it is trusted before the next reading
    unsigned changes; // counts the changes, so that no wake-up is missed
    // Without audio: where the frame clock stood when a frame came.
    bool step_known;
    double step_position;
    double step_wall;
    double frame_period; // media seconds from one frame to the next; 0: not seen
} sched_clock_t;

typedef struct plugin_state {
    mpv_handle *mpv; // -- immutable after start-up
    // -- start-up to shutdown (NULL until the host is found); sends under send_lock
    lo_address osc_out;
    lo_server osc_server;        // -- NULL when the input server is not running
    pthread_t osc_thread;        // -- serves osc_server while it runs
    std::atomic<bool> osc_stop;  // -- asks osc_thread to end
    std::atomic<bool> osc_ended; // -- osc_thread has left its loop
    // Remote commands queued in mpv and not yet answered, and those dropped
    // meanwhile (see remote_command.h).
    std::atomic<int32_t> remote_waiting;
    std::atomic<uint32_t> remote_dropped;
    // With bind or allow set, the input is read from this socket of ours and
    // handed to osc_server, which then only dispatches; -1 otherwise.
    int osc_fd;
    vector_t cues;                 // -- protected by lock
    std::atomic<int32_t> next_cue; // -- written under lock, read anywhere
    std::atomic<bool> running;     // -- run flag of the timer thread
    pthread_t timer;
    pthread_mutex_t lock;
    // Copy of cues.count, written under lock, so that a tick can tell
    // without the lock that nothing is pending.
    std::atomic<int32_t> cue_count;
    pthread_mutex_t send_lock; // -- one send at a time on osc_out
    // Set first thing at shutdown, without waiting for any lock: a tick in
    // the middle of a burst of cues stops at the next cue.
    std::atomic<bool> stopping;

    // The timer thread sleeps on `wake` (with lock) until the next cue is
    // due; every change of the list, the position or the clock signals it.
    sched_clock_t clock; // -- protected by lock
    pthread_cond_t wake;
    bool wake_ready; // -- wake is set up (sched_init)

    // -- plug-in thread only: where the playing file stands, so that a
    // file's list is read once and its first playback restart does not
    // count the cues reached while it was read as seeked over.
    int file_phase;          // FILE_PHASE_*
    bool restart_after_load; // the next playback restart is the file's first
    int loaded_ahead;        // LOADED_AHEAD_*: a "path" change read the list early
    double load_position;    // "time-pos" just before that load; NaN if none
    double file_duration;    // "duration" at that load; NaN if none
    // Looks the output host up while osc_out is not yet known; see osc_out.cpp.
    struct osc_resolver *resolver;     // -- plug-in thread; its answer taken under send_lock
    struct position_stream *position;  // -- NULL unless [osc_out] position_interval_ms is set
    struct osc_targets *extra_targets; // -- [osc_out] targets; sends under send_lock
} plugin_state_t;

#define FILE_PHASE_NONE 0    // no file, or between files
#define FILE_PHASE_OPENING 1 // start-file seen, file-loaded not yet
#define FILE_PHASE_LOADED 2

#define LOADED_AHEAD_NONE 0
#define LOADED_AHEAD 1         // read on a "path" change with no file opening
#define LOADED_AHEAD_STARTED 2 // and then that file's start-file came

typedef struct plugin_conf {
    int32_t log_targets; // bit 0: system log, bit 1: standard output
    uint16_t osc_out_port;
    char osc_out_host[OSC_HOST_SIZE];
    uint16_t osc_in_port;
    char addr_pause[OSC_ADDR_SIZE];
    char addr_unpause[OSC_ADDR_SIZE];
    char addr_start[OSC_ADDR_SIZE];
    char addr_end[OSC_ADDR_SIZE];
    int32_t position_interval_ms; // 0: no position stream
    // [osc_out] targets: more receivers of every message out.
    int32_t extra_target_count;
    char extra_target_host[OSC_MAX_EXTRA_TARGETS][OSC_HOST_SIZE];
    uint16_t extra_target_port[OSC_MAX_EXTRA_TARGETS];
    // [osc_in] bind and allow, numeric addresses in canonical text.
    char osc_in_bind[OSC_NUMERIC_SIZE]; // "": every interface
    int32_t allow_count;                // -1: every sender
    char allow[OSC_MAX_ALLOWED][OSC_NUMERIC_SIZE];
} plugin_conf_t;

typedef struct plugin_opts {
    char config_file[CONFIG_PATH_SIZE]; // empty: the default location
} plugin_opts_t;

extern plugin_state_t state;
extern plugin_conf_t plugin_cfg;
extern plugin_opts_t plugin_opts;

// The defaults of plugin_conf_t, for start-up and for tests.
extern const plugin_conf_t plugin_cfg_defaults;

// Configuration (read once, on the plug-in thread, before other threads exist).
void read_options(mpv_handle *ctx);
int read_plugin_conf(plugin_conf_t *cfg, plugin_opts_t *opts);

// OSC output.
int osc_out_open(plugin_state_t *st, const plugin_conf_t *cfg);
void osc_out_close(plugin_state_t *st);
void send_osc_message(plugin_state_t *st, const char *osc_addr);
// send_osc_message in two halves, so that the cue timer sends first and
// logs later: the datagram (-1 when not sent), then its log line.
int osc_send(plugin_state_t *st, const char *osc_addr);
// osc_send for a cue whose message was built with its list (cue_args.h).
int osc_send_prepared(plugin_state_t *st, const struct cue_message *message);
void log_osc_send(const char *osc_addr, int sent);
void on_mpv_pause(plugin_state_t *st, bool paused);
void on_mpv_start(plugin_state_t *st);
void on_mpv_end(plugin_state_t *st);
// Sends `osc_addr` with one float argument; logs only a failure.
void send_osc_float(plugin_state_t *st, const char *osc_addr, float value);

// The position stream (position_stream.cpp), started and stopped with the
// output. A seek sends the position once.
int position_stream_start(plugin_state_t *st, const plugin_conf_t *cfg);
void position_stream_stop(plugin_state_t *st);
void position_stream_pause(plugin_state_t *st, bool paused);
void position_stream_seek(plugin_state_t *st);

// OSC remote-control input.
void osc_server_start(plugin_state_t *st, const plugin_conf_t *cfg);
void osc_server_stop(plugin_state_t *st);
int lo_pause_handler(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                     void *user_data);
int lo_playlist_next_handler(const char *path, const char *types, lo_arg **argv, int argc,
                             lo_message msg, void *user_data);
int lo_playlist_prev_handler(const char *path, const char *types, lo_arg **argv, int argc,
                             lo_message msg, void *user_data);
// The /mpv/ commands, registered without a path; acts on exact addresses.
int lo_mpv_handler(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                   void *user_data);
// The part of those commands that runs on the plug-in thread; false when
// the message is not one of them.
bool on_mpv_client_message(plugin_state_t *st, const mpv_event_client_message *message);
// Sends `reply` to the sender of the message being handled, from the input
// port, and names the sender in *who. 0, or -1. On the input thread only.
int osc_in_reply(plugin_state_t *st, lo_message msg, const char *path, lo_message reply, char *who,
                 size_t who_size);

// Cue list and scheduler.
// Makes the error-checking mutex that guards cues and next_cue.
void init_cue_lock(pthread_mutex_t *lock);
void load_cue_list(plugin_state_t *st);
// As load_cue_list, but the new list starts after the cues at or before
// `position` (NaN: at its first cue), as a re-seek there would leave it.
void load_cue_list_at(plugin_state_t *st, double position);
void clear_cue_list(vector_t *v);
void recalc_next_cue(plugin_state_t *st);
void *timer_thread(void *arg);
// One look at the playback clock now, firing what it has reached (a test's
// and a benchmark's tick; the timer thread runs sched_step).
void on_mpv_playback_time_change(plugin_state_t *st);

// The timer's waiting: the cue lock and the condition it sleeps on.
void sched_init(plugin_state_t *st);
void sched_destroy(plugin_state_t *st);
// Monotonic seconds, the time base of the scheduler.
double sched_now(void);
// Reactions to the observed properties; each wakes the timer.
void sched_set_paused(plugin_state_t *st, bool paused);
void sched_set_idle(plugin_state_t *st, bool idle);
void sched_set_speed(plugin_state_t *st, double speed);
// Nothing fires any more and the timer thread ends.
void sched_stop(plugin_state_t *st);
// The file played to its end (`end`, its duration): each cue at or before
// it that has not fired yet fires, or is logged as skipped when more than
// 1 s late, so that none is lost without a word (a list read while the
// whole file played, a cue in its last frame). On the plug-in thread.
void sched_end_of_file(plugin_state_t *st, double end);
// What the timer does when it wakes at `now`: reads the clock if a reading
// is due, fires the cues it has reached (without holding st->lock), and
// returns the moment to look again (INFINITY: only when woken). `changes`,
// if given, receives the change count that the last look saw.
double sched_run(plugin_state_t *st, double now, unsigned *changes);

// Entry point, event handling and shutdown.
int plugin_run(mpv_handle *handle);
void handle_event(plugin_state_t *st, const mpv_event *event);
void cleanup(plugin_state_t *st);
