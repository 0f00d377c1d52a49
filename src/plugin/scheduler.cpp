// Keeps the cue list in step with the playing file and fires the cues.
// cues and next_cue are guarded by state->lock; next_cue and cue_count are
// atomics so that a tick can see without the lock that nothing is pending.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

static const double MAX_LATENESS = 1.0;    // seconds; later cues are skipped
static const useconds_t TICK_USEC = 10000; // the timing resolution of cues

// A cue-list name for any path mpv can give: the path is never cut, since a
// cut name would open some other file. NULL when memory runs out.
static char *cue_list_name(const char *media_path)
{
    size_t size = strlen(media_path) + sizeof ".csv";
    char *name = (char *)malloc(size);
    if (name != NULL)
        snprintf(name, size, "%s.csv", media_path);
    return name;
}

// Index of the first cue later than `position` in a sorted list: a cue at
// the position counts as passed. NaN passes nothing.
static int32_t first_cue_after(vector_t *cues, double position)
{
    int32_t low = 0;
    int32_t high = cues->count;
    while (low < high) {
        int32_t mid = low + (high - low) / 2;
        if (((cue_t *)vector_at(cues, mid))->time <= position)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

void load_cue_list(plugin_state_t *st)
{
    load_cue_list_at(st, NAN);
}

void load_cue_list_at(plugin_state_t *st, double position)
{
    VT_ASSERT(st);
    char *path = NULL;
    int rc = mpv_get_property(st->mpv, "path", MPV_FORMAT_STRING, &path);
    if (rc < 0 || path == NULL) {
        pthread_mutex_lock(&st->lock);
        st->next_cue = -1;
        pthread_mutex_unlock(&st->lock);
        log_msg(LOG_SEVERITY_INFO,
                "CSV loading cancelled. Reason: can't get `path` prop. (%d). No file loaded yet?",
                rc);
        return;
    }
    char *filename = cue_list_name(path);
    mpv_free(path);

    // The old list goes first; the new one is read and sorted without the
    // lock, so that the timer is never held up by a long file. In between
    // a tick finds no list.
    pthread_mutex_lock(&st->lock);
    clear_cue_list(&st->cues);
    st->cue_count = 0;
    st->next_cue = -2;
    pthread_mutex_unlock(&st->lock);

    vector_t fresh;
    vector_init(&fresh);
    int result = -1;
    if (filename == NULL)
        log_msg(LOG_SEVERITY_ERROR, "Error opening CSV file: %s", strerror(ENOMEM));
    else
        result = read_cue_csv(filename, &fresh);
    free(filename);
    if (result < 0) {
        clear_cue_list(&fresh);
        return;
    }
    vector_sort(&fresh, compare_cues);
    int32_t next = first_cue_after(&fresh, position);

    pthread_mutex_lock(&st->lock);
    st->cues = fresh;
    st->cue_count = st->cues.count;
    st->next_cue = next;
    pthread_mutex_unlock(&st->lock);
}

void clear_cue_list(vector_t *v)
{
    VT_ASSERT(v);
    for (int i = 0; i < v->count; i++)
        free(vector_at(v, i));
    vector_clear(v);
}

void recalc_next_cue(plugin_state_t *st)
{
    VT_ASSERT(st);
    double position = 0;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
        return;
    pthread_mutex_lock(&st->lock);
    st->next_cue = first_cue_after(&st->cues, position);
    pthread_mutex_unlock(&st->lock);
}

void on_mpv_playback_time_change(plugin_state_t *st)
{
    // Nothing pending: no lock, no call into mpv.
    int32_t pending = st->next_cue.load(std::memory_order_relaxed);
    if (pending < 0 || pending >= st->cue_count.load(std::memory_order_relaxed))
        return;

    pthread_mutex_lock(&st->lock);
    double position = 0;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0) {
        pthread_mutex_unlock(&st->lock);
        return;
    }
    int32_t next = st->next_cue;
    // A burst of cues at one time stops at once on shutdown.
    while (next >= 0 && next < st->cues.count && !st->stopping.load(std::memory_order_relaxed)) {
        cue_t *cue = (cue_t *)vector_at(&st->cues, next);
        if (cue->time < 0) {
            next++;
            continue;
        }
        if (cue->time > position)
            break;
        double lateness = position - cue->time;
        if (lateness > MAX_LATENESS) {
            log_msg(LOG_SEVERITY_INFO, "OSC Trigger '%s' skipped. Too much jitter: %f sec.",
                    cue->osc_addr, lateness);
        } else {
            log_msg(LOG_SEVERITY_INFO, "\u25CD Trigger point [%s] reached", cue->id);
            send_osc_message(st, cue->osc_addr);
        }
        next++;
    }
    st->next_cue = next;
    pthread_mutex_unlock(&st->lock);
}

void *timer_thread(void *arg)
{
    plugin_state_t *st = (plugin_state_t *)arg;
    VT_ASSERT(st);
    while (st->running) {
        on_mpv_playback_time_change(st);
        usleep(TICK_USEC);
    }
    return NULL;
}
