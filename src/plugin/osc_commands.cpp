// Explicit transport in, under /mpv/: one liblo method without a path, which
// acts on exact addresses only. (A '*' in an incoming pattern also matches
// across '/' in liblo, so methods registered under /mpv/ would be reached by
// "/*"; a pattern reaches this method with its own text and is ignored.)
//
// Commands that only queue an mpv command run on the input thread. Those
// that read or replace the cue list go to the plug-in thread as a script
// message, so that the list has one writer.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "plugin/remote_command.h"
#include "utils/utils.h"

#define GOTO_MESSAGE "vantrel-goto"
#define RELOAD_MESSAGE "vantrel-reload"
// How far before its cue /mpv/goto lands.
#define GOTO_LEAD_S 0.1

typedef void (*mpv_method_t)(plugin_state_t *st, const char *path, const char *types, lo_arg **argv,
                             lo_message msg);

typedef struct mpv_method_entry {
    const char *path;
    // Accepted type strings, separated by '|'.
    const char *types;
    const char *expects; // for the log line when the types do not fit
    mpv_method_t run;
} mpv_method_entry_t;

static void command(plugin_state_t *st, const char *a, const char *b = NULL, const char *c = NULL,
                    const char *d = NULL)
{
    const char *args[] = {a, b, c, d, NULL};
    remote_command(st, args);
}

static void to_plugin_thread(plugin_state_t *st, const char *message, const char *arg = NULL)
{
    // Every client sees a script message; the others ignore ours.
    const char *args[] = {"script-message", message, arg, NULL};
    remote_command(st, args);
}

// An exact seek to `seconds`, which must be a position in the file.
static void seek_to(plugin_state_t *st, double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.6f", seconds);
    command(st, "seek", text, "absolute", "exact");
}

static void run_play(plugin_state_t *st, const char *path, const char *, lo_arg **, lo_message)
{
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': play", path);
    command(st, "set", "pause", "no");
}

static void run_pause(plugin_state_t *st, const char *path, const char *, lo_arg **, lo_message)
{
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': pause", path);
    command(st, "set", "pause", "yes");
}

static void run_stop(plugin_state_t *st, const char *path, const char *, lo_arg **, lo_message)
{
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': pause and go to the start", path);
    command(st, "set", "pause", "yes");
    seek_to(st, 0);
}

static void run_seek(plugin_state_t *st, const char *path, const char *types, lo_arg **argv,
                     lo_message)
{
    double seconds;
    if (types[0] == 's') {
        if (!read_timecode(&argv[0]->s, &seconds)) {
            log_msg(LOG_SEVERITY_ERROR,
                    "\u2192 OSC IN: '%s' ignored: '%.40s' is not a timecode (hh:mm:ss.fff)", path,
                    &argv[0]->s);
            return;
        }
    } else {
        seconds = types[0] == 'f' ? argv[0]->f : types[0] == 'd' ? argv[0]->d : argv[0]->i;
    }
    // mpv reads a negative absolute position from the end of the file.
    if (!std::isfinite(seconds) || seconds < 0) {
        log_msg(LOG_SEVERITY_ERROR, "\u2192 OSC IN: '%s' ignored: %g is not a position", path,
                seconds);
        return;
    }
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': go to %.3f s", path, seconds);
    seek_to(st, seconds);
}

static void run_goto(plugin_state_t *st, const char *, const char *, lo_arg **argv, lo_message)
{
    char id[CUE_ID_SIZE + 1];
    // An id longer than any cue's is passed on cut by one character too
    // many, so that it matches none.
    snprintf(id, sizeof id, "%s", &argv[0]->s);
    to_plugin_thread(st, GOTO_MESSAGE, id);
}

static void run_playlist(plugin_state_t *st, const char *path, const char *, lo_arg **argv,
                         lo_message)
{
    if (argv[0]->i < 0) {
        log_msg(LOG_SEVERITY_ERROR, "\u2192 OSC IN: '%s' ignored: %d is not a playlist entry", path,
                argv[0]->i);
        return;
    }
    char index[16];
    snprintf(index, sizeof index, "%d", argv[0]->i);
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': play entry %s", path, index);
    command(st, "playlist-play-index", index);
}

static void run_reload(plugin_state_t *st, const char *, const char *, lo_arg **, lo_message)
{
    to_plugin_thread(st, RELOAD_MESSAGE);
}

// The answer goes to the sender's own address and port, from the input port.
static void run_status(plugin_state_t *st, const char *path, const char *, lo_arg **,
                       lo_message msg)
{
    char *name = NULL;
    if (mpv_get_property(st->mpv, "filename", MPV_FORMAT_STRING, &name) < 0)
        name = NULL;
    double position = -1;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
        position = -1;
    int paused = 0;
    if (mpv_get_property(st->mpv, "pause", MPV_FORMAT_FLAG, &paused) < 0)
        paused = 0;
    int32_t next = -1;
    char id[CUE_ID_SIZE] = "";
    pthread_mutex_lock(&st->lock);
    if (st->next_cue >= 0 && st->next_cue < st->cues.count) {
        next = st->next_cue;
        snprintf(id, sizeof id, "%s", ((const cue_t *)vector_at(&st->cues, next))->id);
    }
    pthread_mutex_unlock(&st->lock);

    lo_message reply = lo_message_new();
    lo_message_add_string(reply, name ? name : "");
    lo_message_add_float(reply, (float)position);
    if (paused)
        lo_message_add_true(reply);
    else
        lo_message_add_false(reply);
    lo_message_add_int32(reply, next);
    lo_message_add_string(reply, id);
    char who[96];
    int sent = osc_in_reply(st, msg, "/mpv/status", reply, who, sizeof who);
    lo_message_free(reply);
    log_msg(sent < 0 ? LOG_SEVERITY_ERROR : LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s': %s %s", path,
            sent < 0 ? "could not answer" : "answered", who);
    if (name != NULL)
        mpv_free(name);
}

static const mpv_method_entry_t mpv_methods[] = {
    {"/mpv/play", "", "no arguments", run_play},
    {"/mpv/pause", "", "no arguments", run_pause},
    {"/mpv/stop", "", "no arguments", run_stop},
    {"/mpv/seek", "f|d|i|h|s", "seconds (f) or a timecode (s)", run_seek},
    {"/mpv/goto", "s", "a cue id (s)", run_goto},
    {"/mpv/playlist", "i", "an entry index (i)", run_playlist},
    {"/mpv/reload", "", "no arguments", run_reload},
    {"/mpv/status", "", "no arguments", run_status},
};

static bool types_fit(const char *accepted, const char *types)
{
    size_t length = strlen(types);
    for (const char *at = accepted;; at++) {
        const char *end = strchr(at, '|');
        size_t n = end ? (size_t)(end - at) : strlen(at);
        if (n == length && strncmp(at, types, n) == 0)
            return true;
        if (end == NULL)
            return false;
        at = end;
    }
}

int lo_mpv_handler(const char *path, const char *types, lo_arg **argv, int, lo_message msg,
                   void *user_data)
{
    VT_ASSERT(user_data);
    plugin_state_t *st = (plugin_state_t *)user_data;
    for (const mpv_method_entry_t &method : mpv_methods) {
        if (strcmp(path, method.path) != 0)
            continue;
        if (!types_fit(method.types, types ? types : "")) {
            log_msg(LOG_SEVERITY_ERROR, "\u2192 OSC IN: '%s' ignored: expects %s, got ',%.16s'",
                    path, method.expects, types ? types : "");
            return 0;
        }
        method.run(st, path, types ? types : "", argv, msg);
        return 0;
    }
    // Not an exact address of ours (or a pattern): let it pass unseen.
    return 1;
}

// On the plug-in thread.
static void goto_cue(plugin_state_t *st, const char *id)
{
    double time = NAN;
    pthread_mutex_lock(&st->lock);
    for (int i = 0; i < st->cues.count; i++) {
        const cue_t *cue = (const cue_t *)vector_at(&st->cues, i);
        if (strcmp(cue->id, id) == 0) {
            time = cue->time;
            break;
        }
    }
    pthread_mutex_unlock(&st->lock);
    if (std::isnan(time) || time < 0) {
        log_msg(LOG_SEVERITY_ERROR, "\u2192 OSC IN: '/mpv/goto' ignored: no cue with id '%s'", id);
        return;
    }
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '/mpv/goto': cue %s at %.3f s", id, time);
    // A cue at the position counts as passed, and an exact seek lands on
    // the first frame at or after its target (a frame's length or more
    // later): land a little before the cue, so that it fires when playback
    // reaches it.
    seek_to(st, time > GOTO_LEAD_S ? time - GOTO_LEAD_S : 0);
}

bool on_mpv_client_message(plugin_state_t *st, const mpv_event_client_message *message)
{
    VT_ASSERT(st);
    if (message == NULL || message->num_args < 1 || message->args[0] == NULL)
        return false;
    if (strcmp(message->args[0], GOTO_MESSAGE) == 0 && message->num_args == 2) {
        goto_cue(st, message->args[1]);
        return true;
    }
    if (strcmp(message->args[0], RELOAD_MESSAGE) == 0 && message->num_args == 1) {
        log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '/mpv/reload': read the cue list again");
        double position = 0;
        if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
            position = NAN;
        load_cue_list_at(st, position);
        return true;
    }
    return false;
}
