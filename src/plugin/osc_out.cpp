// Outgoing OSC: cue messages from the timer thread and transport messages
// from the plug-in thread share one liblo address, which keeps the host
// look-up and the last error inside itself; send_lock keeps the sends apart.
#include <cstdio>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

int osc_out_open(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    char port[8];
    snprintf(port, sizeof port, "%d", (int)cfg->osc_out_port);
    pthread_mutex_init(&st->send_lock, NULL);
    st->osc_out = lo_address_new(cfg->osc_out_host, port);
    if (st->osc_out == NULL) {
        pthread_mutex_destroy(&st->send_lock);
        return -1;
    }
    return 0;
}

void osc_out_close(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->osc_out == NULL)
        return;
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
    // No type string: the message is the address alone, without arguments.
    int sent = lo_send(state->osc_out, osc_addr, NULL);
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

void on_mpv_pause(plugin_state_t *st, bool paused)
{
    send_osc_message(st, paused ? plugin_cfg.addr_pause : plugin_cfg.addr_unpause);
}

void on_mpv_start(plugin_state_t *st)
{
    send_osc_message(st, plugin_cfg.addr_start);
}

void on_mpv_end(plugin_state_t *st)
{
    send_osc_message(st, plugin_cfg.addr_end);
}
