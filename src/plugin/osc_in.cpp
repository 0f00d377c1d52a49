// Remote control: a liblo server turns three OSC addresses into mpv
// commands. Its thread (ours, not liblo's, which wakes 100 times a second)
// sleeps on the socket with no time-out and is woken for shutdown by an
// empty datagram to itself. The handlers run on that thread and touch only
// state->mpv, which is set before the server starts and never changes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "plugin/remote_command.h"
#include "plugin/socket_wait.h"

// How long shutdown keeps waking the input thread before it joins it.
static const int WAKE_TRIES = 20;
static const int WAKE_WAIT_MS = 100;

static int queue_command(const char *path, void *user_data, const char **command)
{
    VT_ASSERT(user_data);
    plugin_state_t *st = (plugin_state_t *)user_data;
    if (remote_command(st, command) == 0)
        log_msg(LOG_SEVERITY_INFO, "\u2192 OSC IN: '%s'\n", path);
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

// The sender of the datagram being dispatched from our own socket; only the
// input thread touches these.
static unsigned char current_sender[128];
static int current_sender_size;

// Senders refused so far, each logged once.
#define REFUSED_REMEMBERED 32
static char refused[REFUSED_REMEMBERED][SOCKET_ADDRESS_TEXT_SIZE];
static int refused_count;

static bool allowed(const plugin_conf_t *cfg, const char *sender)
{
    if (cfg->allow_count < 0)
        return true;
    for (int i = 0; i < cfg->allow_count; i++)
        if (strcmp(cfg->allow[i], sender) == 0)
            return true;
    for (int i = 0; i < refused_count && i < REFUSED_REMEMBERED; i++)
        if (strcmp(refused[i], sender) == 0)
            return false;
    if (refused_count < REFUSED_REMEMBERED) {
        snprintf(refused[refused_count++], sizeof refused[0], "%s", sender);
        log_msg(LOG_SEVERITY_ERROR, "OSC input from %s refused: not in osc_in.allow", sender);
    } else if (refused_count == REFUSED_REMEMBERED) {
        refused_count++;
        log_msg(LOG_SEVERITY_ERROR, "OSC input from more senders refused; not logged any more");
    }
    return false;
}

// Reads our own socket and hands what an allowed sender sent to liblo.
static void *guarded_input_thread(void *arg)
{
    plugin_state_t *st = (plugin_state_t *)arg;
    refused_count = 0;
    const size_t size = 65536;
    unsigned char *buffer = new (std::nothrow) unsigned char[size];
    while (buffer != NULL && !st->osc_stop) {
        int ready = socket_wait_readable(st->osc_fd);
        if (st->osc_stop)
            break;
        if (ready < 0) {
            log_msg(LOG_SEVERITY_ERROR, "OSC input stopped: its socket cannot be waited on");
            break;
        }
        if (ready == 0)
            continue;
        int got = socket_receive(st->osc_fd, buffer, size, current_sender, &current_sender_size);
        if (got <= 0)
            continue;
        char sender[SOCKET_ADDRESS_TEXT_SIZE];
        int port;
        socket_address_text(current_sender, sender, sizeof sender, &port);
        if (!allowed(&plugin_cfg, sender))
            continue;
        lo_server_dispatch_data(st->osc_server, buffer, (size_t)got);
    }
    delete[] buffer;
    st->osc_ended = true;
    return NULL;
}

int osc_in_reply(plugin_state_t *st, lo_message msg, const char *path, lo_message reply, char *who,
                 size_t who_size)
{
    if (st->osc_fd < 0) {
        lo_address sender = lo_message_get_source(msg);
        if (sender == NULL)
            return -1;
        snprintf(who, who_size, "%s:%s", lo_address_get_hostname(sender),
                 lo_address_get_port(sender));
        return lo_send_message_from(sender, st->osc_server, path, reply) < 0 ? -1 : 0;
    }
    char host[SOCKET_ADDRESS_TEXT_SIZE];
    int port;
    socket_address_text(current_sender, host, sizeof host, &port);
    snprintf(who, who_size, "%s:%d", host, port);
    size_t size = 0;
    void *bytes = lo_message_serialise(reply, path, NULL, &size);
    if (bytes == NULL)
        return -1;
    int sent = socket_send_to(st->osc_fd, bytes, size, current_sender, current_sender_size);
    free(bytes);
    return sent == (int)size ? 0 : -1;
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
    // With bind or allow set, our own socket listens where it is told and
    // liblo only dispatches (its own socket, on a port the system chooses,
    // is never read). Port 0: the system chooses (liblo given "0" would
    // bind one and report 0).
    bool guarded = cfg->osc_in_bind[0] != '\0' || cfg->allow_count >= 0;
    st->osc_fd = -1;
    if (guarded) {
        st->osc_fd =
            socket_open_udp(cfg->osc_in_bind[0] ? cfg->osc_in_bind : "0.0.0.0", cfg->osc_in_port);
        if (st->osc_fd < 0) {
            log_msg(LOG_SEVERITY_ERROR, "Can't start OSC server");
            return;
        }
    }
    st->osc_server = lo_server_new(guarded || cfg->osc_in_port == 0 ? NULL : port, NULL);
    if (st->osc_server == NULL) {
        if (st->osc_fd >= 0)
            socket_close(st->osc_fd);
        st->osc_fd = -1;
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
    if (pthread_create(&st->osc_thread, NULL, guarded ? guarded_input_thread : input_thread, st) !=
        0) {
        log_msg(LOG_SEVERITY_ERROR, "Can't start OSC server");
        lo_server_free(st->osc_server);
        st->osc_server = NULL;
        if (st->osc_fd >= 0)
            socket_close(st->osc_fd);
        st->osc_fd = -1;
        return;
    }
    // With port 0 the system chose one; the line names the port in use.
    int bound = guarded ? socket_bound_port(st->osc_fd) : lo_server_get_port(st->osc_server);
    log_msg(LOG_SEVERITY_INFO, "OSC Server started on port %d", bound);
    if (guarded)
        log_msg(LOG_SEVERITY_INFO, "OSC input on %s, from %s",
                cfg->osc_in_bind[0] ? cfg->osc_in_bind : "every interface",
                cfg->allow_count >= 0 ? "the senders in osc_in.allow only" : "every sender");
}

// Ends the input thread and closes the port, so that no handler can run
// with the client handle once the entry point has returned.
void osc_server_stop(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->osc_server == NULL)
        return;
    st->osc_stop = true;
    int fd = st->osc_fd >= 0 ? st->osc_fd : lo_server_get_socket_fd(st->osc_server);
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
    if (st->osc_fd >= 0)
        socket_close(st->osc_fd);
    st->osc_fd = -1;
}
