// Remote control: a liblo server turns three OSC addresses into mpv
// commands. Its thread (ours, not liblo's, which wakes 100 times a second)
// sleeps on the socket with no time-out and is woken for shutdown by an
// empty datagram to itself. The handlers run on that thread and touch only
// state->mpv, which is set before the server starts and never changes.
#include <unistd.h>

#include <cstdio>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "plugin/socket_wait.h"

// How long shutdown keeps waking the input thread before it joins it.
static const int WAKE_TRIES = 20;
static const int WAKE_WAIT_MS = 100;

static int queue_command(const char *path, void *user_data, const char **command)
{
    VT_ASSERT(user_data);
    plugin_state_t *st = (plugin_state_t *)user_data;
    log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s'\n", path);
    mpv_command_async(st->mpv, 0, command);
    return 0;
}

int lo_pause_handler(const char *path, const char *, lo_arg **, int, lo_message, void *user_data)
{
    const char *command[] = {"cycle", "pause", NULL};
    return queue_command(path, user_data, command);
}

int lo_playlist_next_handler(const char *path, const char *, lo_arg **, int, lo_message,
                             void *user_data)
{
    const char *command[] = {"playlist-next", NULL};
    return queue_command(path, user_data, command);
}

int lo_playlist_prev_handler(const char *path, const char *, lo_arg **, int, lo_message,
                             void *user_data)
{
    const char *command[] = {"playlist-prev", NULL};
    return queue_command(path, user_data, command);
}

static void *input_thread(void *arg)
{
    plugin_state_t *st = (plugin_state_t *)arg;
    int fd = lo_server_get_socket_fd(st->osc_server);
    while (!st->osc_stop) {
        int ready = socket_wait_readable(fd);
        // The wake-up datagram is never read as input.
        if (st->osc_stop)
            break;
        if (ready < 0) {
            log_msg(LOG_SEVERITY_ERROR, "OSC input stopped: its socket cannot be waited on");
            break;
        }
        if (ready > 0)
            lo_server_recv_noblock(st->osc_server, 0);
    }
    st->osc_ended = true;
    return NULL;
}

void osc_server_start(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    char port[12];
    snprintf(port, sizeof port, "%d", (int)cfg->osc_in_port);
    // Port 0: liblo chooses a free port (given "0" it would bind one and
    // report 0).
    st->osc_server = lo_server_new(cfg->osc_in_port == 0 ? NULL : port, NULL);
    if (st->osc_server == NULL) {
        log_msg(LOG_SEVERITY_ERROR, "Can't start OSC server");
        return;
    }
    // Bundles are dispatched when they arrive, whatever their time tag:
    // liblo would otherwise keep a bundle tagged ahead (and its memory)
    // until that time, and run a command late.
    lo_server_enable_queue(st->osc_server, 0, 1);
    // An empty type string: only messages without arguments match.
    lo_server_add_method(st->osc_server, "/pause", "", lo_pause_handler, st);
    lo_server_add_method(st->osc_server, "/playlist_next", "", lo_playlist_next_handler, st);
    lo_server_add_method(st->osc_server, "/playlist_prev", "", lo_playlist_prev_handler, st);
    // Last, without a path: sees what the three did not take.
    lo_server_add_method(st->osc_server, NULL, NULL, lo_mpv_handler, st);
    st->osc_stop = false;
    st->osc_ended = false;
    if (pthread_create(&st->osc_thread, NULL, input_thread, st) != 0) {
        log_msg(LOG_SEVERITY_ERROR, "Can't start OSC server");
        lo_server_free(st->osc_server);
        st->osc_server = NULL;
        return;
    }
    // With port 0 the system chose one; the line names the port in use.
    log_msg(LOG_SEVERITY_INFO, "OSC Server started on port %d", lo_server_get_port(st->osc_server));
}

// Ends the input thread and closes the port, so that no handler can run
// with the client handle once the entry point has returned.
void osc_server_stop(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->osc_server == NULL)
        return;
    st->osc_stop = true;
    int fd = lo_server_get_socket_fd(st->osc_server);
    // One datagram wakes the thread; more follow only if one is lost (a
    // full receive buffer drops it, but then the thread is awake anyway).
    for (int tries = 0; tries < WAKE_TRIES && !st->osc_ended; tries++) {
        socket_wake(fd);
        for (int waited = 0; waited < WAKE_WAIT_MS && !st->osc_ended; waited++)
            usleep(1000);
    }
    pthread_join(st->osc_thread, NULL);
    lo_server_free(st->osc_server);
    st->osc_server = NULL;
}
