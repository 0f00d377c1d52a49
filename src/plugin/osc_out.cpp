// Outgoing OSC: cue messages from the timer thread and transport messages
// from the plug-in thread share one liblo address, which keeps the last error
// inside itself; send_lock keeps the sends apart.
//
// A host name is looked up on a thread of its own, never on a sending
// thread: a resolver that does not answer would hold every cue for its whole
// time-out. Until an address is known each message fails and is logged.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <unistd.h>

#include "plugin/check.h"
#include "plugin/cue_args.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "plugin/resolve.h"

// How long start-up waits for a first answer, so that a name the system
// knows at once (such as "localhost") loses no message; a resolver that
// answers later only delays start-up by this much.
static const int FIRST_ANSWER_WAIT_MS = 250;
// Pause between look-ups while a name does not resolve.
static const int RETRY_MS = 2000;
static const int STEP_MS = 50;

// Shared by the resolving thread and the plug-in; whichever lets go of it
// last frees it, so that shutdown can leave a look-up that never returns.
typedef struct osc_resolver {
    char host[OSC_HOST_SIZE];
    char port[8];
    pthread_t thread;
    pthread_mutex_t lock;
    std::atomic<int> holders;
    // -- protected by lock
    bool abandoned;     // shutdown has let go; nothing more is handed over
    bool in_lookup;     // inside the system's resolver
    lo_address address; // the answer, until a sender takes it
    // -- written by the thread before it ends
    std::atomic<bool> finished;
} osc_resolver_t;

static void release_resolver(osc_resolver_t *res)
{
    if (res->holders.fetch_sub(1) == 1) {
        if (res->address != NULL)
            lo_address_free(res->address);
        pthread_mutex_destroy(&res->lock);
        delete res;
    }
}

static bool abandoned(osc_resolver_t *res)
{
    pthread_mutex_lock(&res->lock);
    bool gone = res->abandoned;
    pthread_mutex_unlock(&res->lock);
    return gone;
}

static void *resolver_thread(void *arg)
{
    osc_resolver_t *res = (osc_resolver_t *)arg;
    bool reported = false;
    for (;;) {
        pthread_mutex_lock(&res->lock);
        if (res->abandoned) {
            pthread_mutex_unlock(&res->lock);
            break;
        }
        res->in_lookup = true;
        pthread_mutex_unlock(&res->lock);

        char numeric[NUMERIC_HOST_SIZE];
        const char *reason = NULL;
        int rc = resolve_host(res->host, numeric, sizeof numeric, &reason);

        pthread_mutex_lock(&res->lock);
        res->in_lookup = false;
        bool gone = res->abandoned;
        pthread_mutex_unlock(&res->lock);
        if (gone)
            break;
        if (rc == 0) {
            lo_address address = lo_address_new(numeric, res->port);
            pthread_mutex_lock(&res->lock);
            if (!res->abandoned && address != NULL) {
                res->address = address;
                address = NULL;
            }
            pthread_mutex_unlock(&res->lock);
            if (address != NULL)
                lo_address_free(address);
            log_msg(LOG_SEVERITY_INFO, "OSC output host %s resolved to %s", res->host, numeric);
            break;
        }
        if (!reported) {
            log_msg(LOG_SEVERITY_ERROR,
                    "Cannot resolve OSC output host %s: %s; trying again every %d s", res->host,
                    reason, RETRY_MS / 1000);
            reported = true;
        }
        for (int waited = 0; waited < RETRY_MS && !abandoned(res); waited += STEP_MS)
            usleep(STEP_MS * 1000);
    }
    res->finished = true;
    release_resolver(res);
    return NULL;
}

// Takes the resolver's answer once there is one.
// Must be called with st->send_lock held.
static void adopt_address(plugin_state_t *st)
{
    if (st->osc_out != NULL || st->resolver == NULL)
        return;
    pthread_mutex_lock(&st->resolver->lock);
    st->osc_out = st->resolver->address;
    st->resolver->address = NULL;
    pthread_mutex_unlock(&st->resolver->lock);
}

static int start_resolver(plugin_state_t *st, const plugin_conf_t *cfg, const char *port)
{
    osc_resolver_t *res = new (std::nothrow) osc_resolver_t();
    if (res == NULL)
        return -1;
    snprintf(res->host, sizeof res->host, "%s", cfg->osc_out_host);
    snprintf(res->port, sizeof res->port, "%s", port);
    pthread_mutex_init(&res->lock, NULL);
    res->holders = 2;
    if (pthread_create(&res->thread, NULL, resolver_thread, res) != 0) {
        pthread_mutex_destroy(&res->lock);
        delete res;
        return -1;
    }
    st->resolver = res;
    for (int waited = 0; waited < FIRST_ANSWER_WAIT_MS && !res->finished; waited += 5)
        usleep(5000);
    pthread_mutex_lock(&st->send_lock);
    adopt_address(st);
    bool known = st->osc_out != NULL;
    pthread_mutex_unlock(&st->send_lock);
    if (!known && !res->finished)
        log_msg(LOG_SEVERITY_INFO,
                "Looking up OSC output host %s; messages to it fail until it is found",
                cfg->osc_out_host);
    return 0;
}

int osc_out_open(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    char port[8];
    snprintf(port, sizeof port, "%d", (int)cfg->osc_out_port);
    pthread_mutex_init(&st->send_lock, NULL);
    st->osc_out = NULL;
    st->resolver = NULL;
    // A numeric address is converted at once, without a resolver.
    int rc = host_is_numeric(cfg->osc_out_host)
                 ? ((st->osc_out = lo_address_new(cfg->osc_out_host, port)) ? 0 : -1)
                 : start_resolver(st, cfg, port);
    if (rc != 0) {
        pthread_mutex_destroy(&st->send_lock);
        return -1;
    }
    // Without its stream the output still works; the failure is logged.
    position_stream_start(st, cfg);
    return 0;
}

void osc_out_close(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->osc_out == NULL && st->resolver == NULL)
        return;
    position_stream_stop(st);
    if (osc_resolver_t *res = st->resolver) {
        pthread_mutex_lock(&res->lock);
        res->abandoned = true;
        bool waiting_for_resolver = res->in_lookup;
        pthread_mutex_unlock(&res->lock);
        // A thread between look-ups ends within a step; one inside the
        // system's resolver is left to end by itself and free what it holds.
        if (!waiting_for_resolver)
            pthread_join(res->thread, NULL);
        release_resolver(res);
        st->resolver = NULL;
    }
    if (st->osc_out != NULL)
        lo_address_free(st->osc_out);
    st->osc_out = NULL;
    pthread_mutex_destroy(&st->send_lock);
}

void send_osc_message(plugin_state_t *state, const char *osc_addr)
{
    log_osc_send(osc_addr, osc_send(state, osc_addr));
}

int osc_send(plugin_state_t *state, const char *osc_addr)
{
    VT_ASSERT(state);
    VT_ASSERT(osc_addr);
    pthread_mutex_lock(&state->send_lock);
    adopt_address(state);
    // No type string: the message is the address alone, without arguments.
    int sent = state->osc_out != NULL ? lo_send(state->osc_out, osc_addr, NULL) : -1;
    pthread_mutex_unlock(&state->send_lock);
    return sent;
}

int osc_send_prepared(plugin_state_t *state, const cue_message_t *message)
{
    VT_ASSERT(state);
    VT_ASSERT(message);
    pthread_mutex_lock(&state->send_lock);
    adopt_address(state);
    int sent = state->osc_out != NULL
                   ? lo_send_message(state->osc_out, message->path, message->message)
                   : -1;
    pthread_mutex_unlock(&state->send_lock);
    return sent;
}

void log_osc_send(const char *osc_addr, int sent)
{
    if (sent == -1) {
        log_msg(LOG_SEVERITY_ERROR, "Error: Failed to send OSC message: %s\n", osc_addr);
        return;
    }
    log_msg(LOG_SEVERITY_INFO, "\u2190 OSC message out to %s:%d: %s", plugin_cfg.osc_out_host,
            (int)plugin_cfg.osc_out_port, osc_addr);
}

void send_osc_float(plugin_state_t *state, const char *osc_addr, float value)
{
    VT_ASSERT(state);
    VT_ASSERT(osc_addr);
    pthread_mutex_lock(&state->send_lock);
    adopt_address(state);
    int sent = state->osc_out != NULL ? lo_send(state->osc_out, osc_addr, "f", value) : -1;
    pthread_mutex_unlock(&state->send_lock);
    if (sent == -1)
        log_msg(LOG_SEVERITY_ERROR, "Error: Failed to send OSC message: %s\n", osc_addr);
}

void on_mpv_pause(plugin_state_t *st, bool paused)
{
    send_osc_message(st, paused ? plugin_cfg.addr_pause : plugin_cfg.addr_unpause);
    position_stream_pause(st, paused);
}

void on_mpv_start(plugin_state_t *st)
{
    send_osc_message(st, plugin_cfg.addr_start);
}

void on_mpv_end(plugin_state_t *st)
{
    send_osc_message(st, plugin_cfg.addr_end);
}
