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
static void adopt(lo_address *address, osc_resolver_t *res)
{
    if (*address != NULL || res == NULL)
        return;
    pthread_mutex_lock(&res->lock);
    *address = res->address;
    res->address = NULL;
    pthread_mutex_unlock(&res->lock);
}

static osc_resolver_t *start_resolver(const char *host, const char *port)
{
    osc_resolver_t *res = new (std::nothrow) osc_resolver_t();
    if (res == NULL)
        return NULL;
    snprintf(res->host, sizeof res->host, "%s", host);
    snprintf(res->port, sizeof res->port, "%s", port);
    pthread_mutex_init(&res->lock, NULL);
    res->holders = 2;
    if (pthread_create(&res->thread, NULL, resolver_thread, res) != 0) {
        pthread_mutex_destroy(&res->lock);
        delete res;
        return NULL;
    }
    for (int waited = 0; waited < FIRST_ANSWER_WAIT_MS && !res->finished; waited += 5)
        usleep(5000);
    if (!res->finished)
        log_msg(LOG_SEVERITY_INFO,
                "Looking up OSC output host %s; messages to it fail until it is found", host);
    return res;
}

// A numeric address is converted at once, without a resolver. 0, or -1.
static int open_target(const char *host, uint16_t port_number, lo_address *address,
                       osc_resolver_t **res)
{
    char port[8];
    snprintf(port, sizeof port, "%d", (int)port_number);
    *address = NULL;
    *res = NULL;
    if (host_is_numeric(host))
        return (*address = lo_address_new(host, port)) != NULL ? 0 : -1;
    *res = start_resolver(host, port);
    if (*res == NULL)
        return -1;
    adopt(address, *res);
    return 0;
}

static void close_target(lo_address *address, osc_resolver_t **resolver)
{
    if (osc_resolver_t *res = *resolver) {
        pthread_mutex_lock(&res->lock);
        res->abandoned = true;
        bool waiting_for_resolver = res->in_lookup;
        pthread_mutex_unlock(&res->lock);
        // A thread between look-ups ends within a step; one inside the
        // system's resolver is left to end by itself and free what it holds.
        if (waiting_for_resolver)
            pthread_detach(res->thread);
        else
            pthread_join(res->thread, NULL);
        release_resolver(res);
        *resolver = NULL;
    }
    if (*address != NULL)
        lo_address_free(*address);
    *address = NULL;
}

// The receivers after the first. Their sends are logged only when they
// start or stop failing, so that a dead one costs the others nothing.
typedef struct osc_target {
    char host[OSC_HOST_SIZE];
    int port;
    lo_address address;
    osc_resolver_t *resolver;
    bool failing;
} osc_target_t;

typedef struct osc_targets {
    int count;
    osc_target_t target[OSC_MAX_EXTRA_TARGETS];
} osc_targets_t;

static void open_extra_targets(plugin_state_t *st, const plugin_conf_t *cfg)
{
    st->extra_targets = NULL;
    if (cfg->extra_target_count <= 0)
        return;
    osc_targets_t *targets = new (std::nothrow) osc_targets_t();
    if (targets == NULL)
        return;
    for (int i = 0; i < cfg->extra_target_count && i < OSC_MAX_EXTRA_TARGETS; i++) {
        osc_target_t *t = &targets->target[targets->count];
        if (open_target(cfg->extra_target_host[i], cfg->extra_target_port[i], &t->address,
                        &t->resolver) != 0) {
            log_msg(LOG_SEVERITY_ERROR, "Failed to initialize OSC address %s:%d.",
                    cfg->extra_target_host[i], (int)cfg->extra_target_port[i]);
            continue;
        }
        snprintf(t->host, sizeof t->host, "%s", cfg->extra_target_host[i]);
        t->port = (int)cfg->extra_target_port[i];
        targets->count++;
    }
    st->extra_targets = targets;
}

static void close_extra_targets(plugin_state_t *st)
{
    osc_targets_t *targets = st->extra_targets;
    if (targets == NULL)
        return;
    for (int i = 0; i < targets->count; i++)
        close_target(&targets->target[i].address, &targets->target[i].resolver);
    delete targets;
    st->extra_targets = NULL;
}

// prepared: a cue's ready message, sent in place of types and value.
// Must be called with st->send_lock held.
static void send_to_extra_targets(plugin_state_t *st, const char *osc_addr, const char *types,
                                  float value, lo_message prepared = NULL)
{
    osc_targets_t *targets = st->extra_targets;
    if (targets == NULL)
        return;
    for (int i = 0; i < targets->count; i++) {
        osc_target_t *t = &targets->target[i];
        adopt(&t->address, t->resolver);
        int sent = -1;
        if (t->address != NULL)
            sent = prepared != NULL ? lo_send_message(t->address, osc_addr, prepared)
                   : types == NULL  ? lo_send(t->address, osc_addr, NULL)
                                    : lo_send(t->address, osc_addr, types, value);
        if ((sent == -1) != t->failing) {
            t->failing = sent == -1;
            if (t->failing)
                log_msg(LOG_SEVERITY_ERROR,
                        "Error: OSC target %s:%d fails, first with %s; told again when it works",
                        t->host, t->port, osc_addr);
            else
                log_msg(LOG_SEVERITY_INFO, "OSC target %s:%d works again", t->host, t->port);
        }
    }
}

int osc_out_open(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    pthread_mutex_init(&st->send_lock, NULL);
    if (open_target(cfg->osc_out_host, cfg->osc_out_port, &st->osc_out, &st->resolver) != 0) {
        pthread_mutex_destroy(&st->send_lock);
        return -1;
    }
    open_extra_targets(st, cfg);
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
    close_extra_targets(st);
    close_target(&st->osc_out, &st->resolver);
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
    adopt(&state->osc_out, state->resolver);
    // No type string: the message is the address alone, without arguments.
    int sent = state->osc_out != NULL ? lo_send(state->osc_out, osc_addr, NULL) : -1;
    send_to_extra_targets(state, osc_addr, NULL, 0);
    pthread_mutex_unlock(&state->send_lock);
    return sent;
}

int osc_send_prepared(plugin_state_t *state, const cue_message_t *message)
{
    VT_ASSERT(state);
    VT_ASSERT(message);
    pthread_mutex_lock(&state->send_lock);
    adopt(&state->osc_out, state->resolver);
    int sent = state->osc_out != NULL
                   ? lo_send_message(state->osc_out, message->path, message->message)
                   : -1;
    send_to_extra_targets(state, message->path, NULL, 0, message->message);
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
    adopt(&state->osc_out, state->resolver);
    int sent = state->osc_out != NULL ? lo_send(state->osc_out, osc_addr, "f", value) : -1;
    send_to_extra_targets(state, osc_addr, "f", value);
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
