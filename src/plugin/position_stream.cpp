// "/mpv/time" with the position, at a set interval while playing and once
// on each pause and seek. Its thread sleeps on a condition: paused, it does
// not wake at all.
#include <cerrno>
#include <ctime>
#include <new>

#include "plugin/check.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

#define POSITION_ADDRESS "/mpv/time"

typedef struct position_stream {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    int interval_ms;
    // -- protected by lock
    bool stop;
    bool playing;
    bool send_now; // a pause or a seek: send once, now
} position_stream_t;

static void send_position(plugin_state_t *st)
{
    double position = 0;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
        return;
    send_osc_float(st, POSITION_ADDRESS, (float)position);
}

static struct timespec after_ms(int ms)
{
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

static void *position_thread(void *arg)
{
    plugin_state_t *st = (plugin_state_t *)arg;
    position_stream_t *ps = st->position;
    pthread_mutex_lock(&ps->lock);
    struct timespec due = after_ms(ps->interval_ms);
    while (!ps->stop) {
        bool send = false;
        if (ps->send_now) {
            ps->send_now = false;
            send = true;
            due = after_ms(ps->interval_ms);
        } else if (ps->playing) {
            if (pthread_cond_timedwait(&ps->wake, &ps->lock, &due) == ETIMEDOUT && ps->playing &&
                !ps->stop && !ps->send_now) {
                send = true;
                due = after_ms(ps->interval_ms);
            }
        } else {
            pthread_cond_wait(&ps->wake, &ps->lock);
        }
        if (send) {
            pthread_mutex_unlock(&ps->lock);
            send_position(st);
            pthread_mutex_lock(&ps->lock);
        }
    }
    pthread_mutex_unlock(&ps->lock);
    return NULL;
}

int position_stream_start(plugin_state_t *st, const plugin_conf_t *cfg)
{
    VT_ASSERT(st);
    VT_ASSERT(cfg);
    st->position = NULL;
    if (cfg->position_interval_ms <= 0)
        return 0;
    position_stream_t *ps = new (std::nothrow) position_stream_t();
    if (ps == NULL)
        return -1;
    ps->interval_ms = cfg->position_interval_ms;
    pthread_mutex_init(&ps->lock, NULL);
    pthread_cond_init(&ps->wake, NULL);
    st->position = ps;
    if (pthread_create(&ps->thread, NULL, position_thread, st) != 0) {
        st->position = NULL;
        pthread_cond_destroy(&ps->wake);
        pthread_mutex_destroy(&ps->lock);
        delete ps;
        log_msg(LOG_SEVERITY_ERROR, "Cannot start the position stream");
        return -1;
    }
    log_msg(LOG_SEVERITY_INFO, "Position stream: " POSITION_ADDRESS " every %d ms while playing",
            ps->interval_ms);
    return 0;
}

void position_stream_stop(plugin_state_t *st)
{
    VT_ASSERT(st);
    position_stream_t *ps = st->position;
    if (ps == NULL)
        return;
    pthread_mutex_lock(&ps->lock);
    ps->stop = true;
    pthread_cond_signal(&ps->wake);
    pthread_mutex_unlock(&ps->lock);
    pthread_join(ps->thread, NULL);
    st->position = NULL;
    pthread_cond_destroy(&ps->wake);
    pthread_mutex_destroy(&ps->lock);
    delete ps;
}

static void poke(plugin_state_t *st, int playing)
{
    position_stream_t *ps = st->position;
    if (ps == NULL)
        return;
    pthread_mutex_lock(&ps->lock);
    if (playing >= 0)
        ps->playing = playing != 0;
    ps->send_now = true;
    pthread_cond_signal(&ps->wake);
    pthread_mutex_unlock(&ps->lock);
}

void position_stream_pause(plugin_state_t *st, bool paused)
{
    poke(st, paused ? 0 : 1);
}

void position_stream_seek(plugin_state_t *st)
{
    poke(st, -1);
}
