// Start-up, the mpv event loop and shutdown, all on the thread on which mpv
// calls the entry point.
#include <cstring>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

static const double EVENT_WAIT_SECONDS = 0.2;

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
    pthread_mutex_destroy(&st->lock);
}

void init_cue_lock(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

static void on_property_change(plugin_state_t *st, const mpv_event_property *prop)
{
    if (prop == NULL || prop->name == NULL)
        return;
    if (strcmp(prop->name, "path") == 0) {
        if (st->next_cue == -1) {
            log_msg(LOG_SEVERITY_INFO, "MPV player path changed");
            load_cue_list(st);
        }
    } else if (strcmp(prop->name, "pause") == 0) {
        if (prop->format == MPV_FORMAT_FLAG && prop->data != NULL)
            on_mpv_pause(st, *(const int *)prop->data != 0);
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
            load_cue_list(st);
        }
        recalc_next_cue(st);
        break;
    case MPV_EVENT_FILE_LOADED:
        log_msg(LOG_SEVERITY_INFO, "Media file loaded in MPV, trying to load time code list");
        load_cue_list(st);
        break;
    case MPV_EVENT_START_FILE:
        on_mpv_start(st);
        break;
    case MPV_EVENT_END_FILE:
        on_mpv_end(st);
        break;
    default:
        break;
    }
}

void cleanup(plugin_state_t *st)
{
    VT_ASSERT(st);
    pthread_mutex_lock(&st->lock);
    st->running = false;
    pthread_mutex_unlock(&st->lock);
    pthread_join(st->timer, NULL);
    release_all(st);
}

int plugin_run(mpv_handle *handle)
{
    log_msg(LOG_SEVERITY_INFO, "Plugin '%s' loaded. Build %s", PLUGIN_NAME, PLUGIN_BUILD);
    state.mpv = handle;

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

    vector_init(&state.cues);
    init_cue_lock(&state.lock);
    load_cue_list(&state);

    state.running = true;
    if (pthread_create(&state.timer, NULL, timer_thread, &state) != 0) {
        state.running = false;
        log_msg(LOG_SEVERITY_ERROR, "Fatal: Unable to create thread");
        release_all(&state);
        return -1;
    }

    for (;;) {
        mpv_event *event = mpv_wait_event(handle, EVENT_WAIT_SECONDS);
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
