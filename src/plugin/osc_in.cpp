// Remote control: a liblo server thread turns three OSC addresses into mpv
// commands. The handlers run on liblo's thread and touch only state->mpv,
// which is set before the server starts and never changes.
#include <cstdio>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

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

void osc_server_start(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    char port[12];
    snprintf(port, sizeof port, "%d", (int)cfg->osc_in_port);
    // Port 0: liblo chooses a free port (given "0" it would bind one and
    // report 0).
    st->osc_server = lo_server_thread_new(cfg->osc_in_port == 0 ? NULL : port, NULL);
    if (st->osc_server == NULL) {
        log_msg(LOG_SEVERITY_ERROR, "Can't start OSC server");
        return;
    }
    // An empty type string: only messages without arguments match.
    lo_server_thread_add_method(st->osc_server, "/pause", "", lo_pause_handler, st);
    lo_server_thread_add_method(st->osc_server, "/playlist_next", "", lo_playlist_next_handler,
                                st);
    lo_server_thread_add_method(st->osc_server, "/playlist_prev", "", lo_playlist_prev_handler,
                                st);
    lo_server_thread_start(st->osc_server);
    // With port 0 the system chose one; the line names the port in use.
    log_msg(LOG_SEVERITY_INFO, "OSC Server started on port %d",
            lo_server_thread_get_port(st->osc_server));
}

// Ends liblo's receiving thread and closes the port, so that no handler can
// run with the client handle once the entry point has returned.
void osc_server_stop(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->osc_server == NULL)
        return;
    lo_server_thread_free(st->osc_server);
    st->osc_server = NULL;
}
