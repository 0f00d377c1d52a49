// Start-up, the mpv event loop and shutdown, all on the thread on which mpv
// calls the entry point.
#include <atomic>
#include <cmath>
#include <cstring>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "plugin/remote_command.h"

// Nothing happens on a time-out: the loop waits for events alone.
static const double EVENT_WAIT_FOREVER = -1;
// How far behind the position a file's load leaves cues pending: as late
// as a cue may still fire.
static const double LOAD_BEHIND = 1.0;

// mpv loads one library file once however often it is named, so a second
// start shares this file's state with the first; it must not touch it.
static std::atomic<bool> instance_running{false};

// Everything start-up made, in reverse order.
// The input server stops after the timer thread has ended, because liblo
// sends our output from that server's socket while it exists.
static void release_all(plugin_state_t *st)
{
    osc_server_stop(st);
    osc_out_close(st);
    pthread_mutex_lock(&st->lock);
    clear_cue_list(&st->cues);
    st->cue_count = 0;
    pthread_mutex_unlock(&st->lock);
    sched_destroy(st);
}

void init_cue_lock(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

static double playback_position(plugin_state_t *st)
{
    double position = 0;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
        return NAN;
    return position;
}

// Reads the playing file's list. What stands more than a second before the
// position now (the file's start, or where it already plays) counts as
// passed; later cues are still to fire, so that a cue at 00:00:00 fires when
// the file starts. Cues that playback reaches while the list is read are the
// timer's to fire.
static void load_for_file(plugin_state_t *st)
{
    double position = playback_position(st);
    double duration = 0;
    if (mpv_get_property(st->mpv, "duration", MPV_FORMAT_DOUBLE, &duration) < 0)
        duration = NAN;
    st->file_duration = duration;
    // The loop may see file-loaded only once playback has begun (a busy
    // machine): what lies up to a cue's lateness behind the position stays
    // pending and fires at once, or is logged as skipped.
    load_cue_list_at(st, std::isnan(position) ? position
                                              : std::nextafter(position - LOAD_BEHIND, -INFINITY));
    st->restart_after_load = true;
    st->load_position = position;
}

// The first restart after a load is playback beginning from where the load
// placed next_cue, not a seek: cues passed while the list was read must
// still fire (or be logged as skipped). Only a position behind the load's
// is a seek back.
static void on_playback_restart(plugin_state_t *st)
{
    if (!st->restart_after_load) {
        recalc_next_cue(st);
        return;
    }
    st->restart_after_load = false;
    if (playback_position(st) < st->load_position)
        recalc_next_cue(st);
}

static void on_property_change(plugin_state_t *st, const mpv_event_property *prop)
{
    if (prop == NULL || prop->name == NULL)
        return;
    if (strcmp(prop->name, "path") == 0) {
        if (st->next_cue == -1) {
            log_msg(LOG_SEVERITY_INFO, "MPV player path changed");
            // While a file opens, its file-loaded event follows and loads.
            // Otherwise load now; the start-file of this same file may still
            // be queued (a slow start), and then its file-loaded reads nothing.
            if (st->file_phase != FILE_PHASE_OPENING) {
                load_for_file(st);
                st->loaded_ahead = st->next_cue != -1 ? LOADED_AHEAD : LOADED_AHEAD_NONE;
            }
        }
    } else if (strcmp(prop->name, "pause") == 0) {
        if (prop->format == MPV_FORMAT_FLAG && prop->data != NULL) {
            bool paused = *(const int *)prop->data != 0;
            on_mpv_pause(st, paused);
            sched_set_paused(st, paused);
        }
    } else if (strcmp(prop->name, "core-idle") == 0) {
        // Buffering and restarts stop the clock without a pause.
        if (prop->format == MPV_FORMAT_FLAG && prop->data != NULL)
            sched_set_idle(st, *(const int *)prop->data != 0);
    } else if (strcmp(prop->name, "speed") == 0) {
        if (prop->format == MPV_FORMAT_DOUBLE && prop->data != NULL)
            sched_set_speed(st, *(const double *)prop->data);
    }
}

void handle_event(plugin_state_t *st, const mpv_event *event)
{
    switch (event->event_id) {
    case MPV_EVENT_PROPERTY_CHANGE:
        on_property_change(st, (const mpv_event_property *)event->data);
        break;
    case MPV_EVENT_PLAYBACK_RESTART:
        if (st->next_cue == -1) {
            log_msg(LOG_SEVERITY_INFO, "Playback restart in MPV, trying to load time code list");
            load_for_file(st);
        }
        on_playback_restart(st);
        position_stream_seek(st);
        break;
    case MPV_EVENT_FILE_LOADED:
        st->file_phase = FILE_PHASE_LOADED;
        log_msg(LOG_SEVERITY_INFO, "Media file loaded in MPV, trying to load time code list");
        if (st->loaded_ahead != LOADED_AHEAD_STARTED)
            load_for_file(st);
        st->loaded_ahead = LOADED_AHEAD_NONE;
        break;
    case MPV_EVENT_START_FILE:
        st->file_phase = FILE_PHASE_OPENING;
        if (st->loaded_ahead == LOADED_AHEAD)
            st->loaded_ahead = LOADED_AHEAD_STARTED;
        on_mpv_start(st);
        break;
    case MPV_EVENT_END_FILE: {
        const mpv_event_end_file *end = (const mpv_event_end_file *)event->data;
        if (end != NULL && end->reason == MPV_END_FILE_REASON_EOF)
            sched_end_of_file(st, st->file_duration);
        st->file_phase = FILE_PHASE_NONE;
        st->restart_after_load = false;
        st->loaded_ahead = LOADED_AHEAD_NONE;
        st->file_duration = NAN;
        on_mpv_end(st);
        break;
    }
    case MPV_EVENT_CLIENT_MESSAGE:
        on_mpv_client_message(st, (const mpv_event_client_message *)event->data);
        break;
    case MPV_EVENT_COMMAND_REPLY:
        remote_command_replied(st, event);
        break;
    default:
        break;
    }
}

void cleanup(plugin_state_t *st)
{
    VT_ASSERT(st);
    // Not under the cue lock: a tick firing a burst holds it, and would
    // make shutdown wait for the whole burst.
    sched_stop(st);
    pthread_join(st->timer, NULL);
    log_writer_stop();
    release_all(st);
}

static int run_instance(mpv_handle *handle)
{
    log_msg(LOG_SEVERITY_INFO, "Plugin '%s' loaded. Build %s", PLUGIN_NAME, PLUGIN_BUILD);
    state.mpv = handle;
    state.stopping = false;
    state.file_phase = FILE_PHASE_NONE;
    state.restart_after_load = false;
    state.loaded_ahead = LOADED_AHEAD_NONE;
    state.file_duration = NAN;
    state.clock = sched_clock_t();

    read_options(handle);
    if (read_plugin_conf(&plugin_cfg, &plugin_opts) != -1)
        log_msg(LOG_SEVERITY_INFO, "Configuration loaded successfully.");

    if (osc_out_open(&state, &plugin_cfg) != 0) {
        log_msg(LOG_SEVERITY_ERROR, "Failed to initialize OSC address.");
        return -1;
    }
    osc_server_start(&state, &plugin_cfg);

    mpv_observe_property(handle, 0, "path", MPV_FORMAT_STRING);
    mpv_observe_property(handle, 0, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(handle, 0, "core-idle", MPV_FORMAT_FLAG);
    mpv_observe_property(handle, 0, "speed", MPV_FORMAT_DOUBLE);

    vector_init(&state.cues);
    sched_init(&state);
    load_cue_list(&state);

    // Without the writer thread the timer writes its lines itself.
    log_writer_start();
    state.running = true;
    if (pthread_create(&state.timer, NULL, timer_thread, &state) != 0) {
        state.running = false;
        log_msg(LOG_SEVERITY_ERROR, "Fatal: Unable to create thread");
        log_writer_stop();
        release_all(&state);
        return -1;
    }

    for (;;) {
        mpv_event *event = mpv_wait_event(handle, EVENT_WAIT_FOREVER);
        if (event == NULL)
            continue;
        if (event->event_id == MPV_EVENT_SHUTDOWN)
            break;
        handle_event(&state, event);
    }

    log_msg(LOG_SEVERITY_INFO, "mpv-vantrel graceful shutdown");
    cleanup(&state);
    return 0;
}

int plugin_run(mpv_handle *handle)
{
    if (instance_running.exchange(true)) {
        log_msg(LOG_SEVERITY_ERROR,
                "Plugin '%s' is already running in this player; this copy does nothing.",
                PLUGIN_NAME);
        return -1;
    }
    int result = run_instance(handle);
    instance_running = false;
    return result;
}
