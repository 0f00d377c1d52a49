// Keeps the cue list in step with the playing file and fires the cues.
//
// The timer thread sleeps on state->wake until the next cue is due. It
// predicts that moment from a reading of the playback clock ("audio-pts"
// when the file plays audio, what the audience hears; "time-pos", the
// frame clock, otherwise) extrapolated by wall time times "speed", reads
// the clock again before it fires, and re-reads it at a bounded interval.
// The event loop wakes it on every change: pause, "core-idle", speed, seek,
// a new list, shutdown. Paused, with nothing pending or no list it sleeps
// without a time-out.
//
// state->lock guards cues, next_cue and the clock record; next_cue and
// cue_count are atomics so that a look can see without the lock that
// nothing is pending.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
#include "plugin/cue_args.h"
#include "plugin/log.h"
#include "plugin/plugin.h"
#include "utils/mono_wait.h"
#include "utils/text.h"

static const double MAX_LATENESS = 1.0; // seconds; later cues are skipped
// A reading is trusted this long after a change, twice as long after each
// further reading, up to SPAN_LONGEST.
static const double SPAN_FIRST = 0.05;
static const double SPAN_LONGEST = 1.0;
// The audio clock is read again this soon when it has not reached a cue
// that the prediction said was due; within EARLY_OK of it the cue fires.
static const double RECHECK = 0.0002;
static const double EARLY_OK = 0.0001;
// "time-pos" moves a frame at a time and lags by up to a frame: from this
// long before the predicted moment it is read every FRAME_POLL.
static const double FRAME_LEAD = 0.06;
static const double FRAME_POLL = 0.002;
// A frame change seen between readings this close marks the frame clock;
// from it, watching starts this long before the clock reaches a cue.
static const double FRAME_STEP_GAP = 0.004;
static const double FRAME_MARGIN = 0.0015;
// A step of "time-pos" longer than this is not one frame.
static const double FRAME_LONGEST = 0.2;
// The timer writes its own few log lines when its next look is further off
// than this; else the writer thread does.
static const double LOG_HERE_GAP = 0.005;
static const int LOG_HERE_LINES = 8;

double sched_now(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// Forgets the reading and wakes the timer. Must be called with st->lock held.
static void changed(plugin_state_t *st)
{
    st->clock.anchored = false;
    st->clock.step_known = false;
    st->clock.frame_period = 0;
    st->clock.changes++;
    if (st->wake_ready)
        pthread_cond_signal(&st->wake);
}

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
    changed(st);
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
    sort_cue_list(&fresh);
    int32_t next = first_cue_after(&fresh, position);

    pthread_mutex_lock(&st->lock);
    st->cues = fresh;
    st->cue_count = st->cues.count;
    st->next_cue = next;
    changed(st);
    pthread_mutex_unlock(&st->lock);
}

void clear_cue_list(vector_t *v)
{
    VT_ASSERT(v);
    for (int i = 0; i < v->count; i++)
        cue_free((cue_t *)vector_at(v, i));
    vector_clear(v);
}

void sched_init(plugin_state_t *st)
{
    VT_ASSERT(st);
    init_cue_lock(&st->lock);
    mono_cond_init(&st->wake);
    st->wake_ready = true;
}

void sched_destroy(plugin_state_t *st)
{
    VT_ASSERT(st);
    if (st->wake_ready)
        pthread_cond_destroy(&st->wake);
    st->wake_ready = false;
    pthread_mutex_destroy(&st->lock);
}

void sched_set_paused(plugin_state_t *st, bool paused)
{
    pthread_mutex_lock(&st->lock);
    st->clock.paused = paused;
    changed(st);
    pthread_mutex_unlock(&st->lock);
}

void sched_set_idle(plugin_state_t *st, bool idle)
{
    pthread_mutex_lock(&st->lock);
    st->clock.idle = idle;
    changed(st);
    pthread_mutex_unlock(&st->lock);
}

void sched_set_speed(plugin_state_t *st, double speed)
{
    pthread_mutex_lock(&st->lock);
    st->clock.speed = speed;
    changed(st);
    pthread_mutex_unlock(&st->lock);
}

void sched_stop(plugin_state_t *st)
{
    VT_ASSERT(st);
    // First without the lock: a burst of cues under way stops at its next cue.
    st->stopping = true;
    pthread_mutex_lock(&st->lock);
    st->running = false;
    if (st->wake_ready)
        pthread_cond_signal(&st->wake);
    pthread_mutex_unlock(&st->lock);
}

void recalc_next_cue(plugin_state_t *st)
{
    VT_ASSERT(st);
    double position = 0;
    if (mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) < 0)
        return;
    pthread_mutex_lock(&st->lock);
    st->next_cue = first_cue_after(&st->cues, position);
    changed(st);
    pthread_mutex_unlock(&st->lock);
}

// The playback clock: the audio clock when there is one (and *audio asks
// for it), else the frame clock; *audio tells which. 0, or -1 when mpv has
// neither.
static int read_clock(plugin_state_t *st, double *position, bool *audio)
{
    *audio = *audio && mpv_get_property(st->mpv, "audio-pts", MPV_FORMAT_DOUBLE, position) >= 0;
    if (*audio)
        return 0;
    return mpv_get_property(st->mpv, "time-pos", MPV_FORMAT_DOUBLE, position) < 0 ? -1 : 0;
}

// The cues one look has reached, copied out of the list so that they are
// sent and logged without the cue lock: a load, a seek or a pause never
// waits for a send or a log line, nor for a burst of cues.
#define FIRE_BATCH 16
#define FIRE_ADDR_SIZE CUE_ADDR_SIZE // a cue's address always fits
#define FIRE_ID_SIZE CUE_ID_SIZE

typedef struct fire_batch {
    int count;
    struct {
        char osc_addr[FIRE_ADDR_SIZE];
        char id[FIRE_ID_SIZE];
        double lateness;        // > MAX_LATENESS: skipped
        cue_message_t *message; // held; NULL: the address alone
    } cue[FIRE_BATCH];
} fire_batch_t;

// Takes the pending cues up to `reach` in list order into the batch, at
// most FIRE_BATCH, and moves next_cue past them: each fires once. How late
// each is counts from `position`. Must be called with st->lock held.
static void take_reached(plugin_state_t *st, double reach, double position, fire_batch_t *batch)
{
    batch->count = 0;
    int32_t next = st->next_cue;
    while (next >= 0 && next < st->cues.count && batch->count < FIRE_BATCH) {
        cue_t *cue = (cue_t *)vector_at(&st->cues, next);
        if (cue->time < 0) {
            next++;
            continue;
        }
        if (cue->time > reach)
            break;
        text_copy(batch->cue[batch->count].osc_addr, FIRE_ADDR_SIZE, cue->osc_addr);
        text_copy(batch->cue[batch->count].id, FIRE_ID_SIZE, cue->id);
        batch->cue[batch->count].lateness = position - cue->time;
        batch->cue[batch->count].message = cue_message_hold(cue->message);
        batch->count++;
        next++;
    }
    st->next_cue = next;
}

// The datagram first, then the lines (deferred on the timer thread). Stops
// at once on shutdown. Without the cue lock.
static void fire_batch(plugin_state_t *st, const fire_batch_t *batch)
{
    for (int i = 0; i < batch->count && !st->stopping.load(std::memory_order_relaxed); i++) {
        const char *addr = batch->cue[i].osc_addr;
        double lateness = batch->cue[i].lateness;
        if (lateness > MAX_LATENESS) {
            log_msg(LOG_SEVERITY_INFO, "OSC Trigger '%s' skipped. Too much jitter: %f sec.", addr,
                    lateness);
            continue;
        }
        cue_message_t *message = batch->cue[i].message;
        int sent = message != NULL ? osc_send_prepared(st, message) : osc_send(st, addr);
        log_msg(LOG_SEVERITY_INFO, "\u25CD Trigger point [%s] reached", batch->cue[i].id);
        log_osc_send(addr, sent);
    }
    for (int i = 0; i < batch->count; i++)
        cue_message_release(batch->cue[i].message);
}

// Fires every pending cue up to `position`, a batch at a time, taking the
// lock only to take each batch. Stops at once on shutdown.
static void fire_reached(plugin_state_t *st, double position)
{
    fire_batch_t batch;
    batch.count = FIRE_BATCH;
    while (batch.count == FIRE_BATCH && !st->stopping) {
        pthread_mutex_lock(&st->lock);
        take_reached(st, position, position, &batch);
        pthread_mutex_unlock(&st->lock);
        fire_batch(st, &batch);
    }
}

void sched_end_of_file(plugin_state_t *st, double end)
{
    VT_ASSERT(st);
    if (!std::isnan(end))
        fire_reached(st, end);
}

void on_mpv_playback_time_change(plugin_state_t *st)
{
    // Nothing pending: no lock, no call into mpv.
    int32_t pending = st->next_cue.load(std::memory_order_relaxed);
    if (pending < 0 || pending >= st->cue_count.load(std::memory_order_relaxed))
        return;

    log_defer(true);
    double position = 0;
    bool audio = true;
    pthread_mutex_lock(&st->lock);
    bool have = read_clock(st, &position, &audio) == 0;
    pthread_mutex_unlock(&st->lock);
    if (have)
        fire_reached(st, position);
    log_defer(false);
    log_flush();
}

// When to start watching "time-pos" for a cue: shortly before the frame
// clock reaches the cue's time, once a frame change has shown where that
// clock stands; else well ahead of `due`, which a frame's lag can delay.
static double frame_look(const sched_clock_t *clock, double cue_time, double speed, double due)
{
    if (clock->step_known)
        return clock->step_wall + (cue_time - clock->step_position) / speed - FRAME_MARGIN;
    return due - FRAME_LEAD;
}

// One step of the timer: reads the clock if a reading is due (letting go of
// the lock while mpv answers) and takes what it has reached into the batch;
// returns the moment to look again (INFINITY: only when woken; `now` or
// before: at once). Must be called with st->lock held.
static double step(plugin_state_t *st, double now, fire_batch_t *batch)
{
    sched_clock_t *clock = &st->clock;
    batch->count = 0;
    if (st->stopping)
        return INFINITY;
    int32_t next = st->next_cue;
    while (next >= 0 && next < st->cues.count && ((cue_t *)vector_at(&st->cues, next))->time < 0)
        next++;
    if (next < 0 || next >= st->cues.count)
        return INFINITY;
    st->next_cue = next;
    if (clock->paused || clock->idle)
        return INFINITY;

    double speed = clock->speed > 0 ? clock->speed : 1.0;
    double cue_time = ((cue_t *)vector_at(&st->cues, next))->time;
    if (clock->anchored) {
        // The rest of a burst that the last reading reached.
        double reached = clock->position + (clock->audio ? EARLY_OK * speed : 0);
        if (cue_time <= reached) {
            take_reached(st, reached, clock->position, batch);
            return now;
        }
        double due = clock->wall + (cue_time - clock->position) / speed;
        double look = clock->audio ? due : frame_look(clock, cue_time, speed, due);
        double renew = clock->wall + clock->span;
        if (now < look && now < renew)
            return fmin(look, renew);
    }

    double started = sched_now();
    double position = 0;
    // Watching the frame clock closely, do not ask for the audio clock that
    // the file was just found not to have.
    bool audio = !(clock->anchored && !clock->audio && now < clock->wall + clock->span);
    // mpv can take a while to answer: the event loop must not wait for it
    // behind the cue lock. A change meanwhile makes the reading stale.
    unsigned seen = clock->changes;
    pthread_mutex_unlock(&st->lock);
    int rc = read_clock(st, &position, &audio);
    pthread_mutex_lock(&st->lock);
    double taken = now + (sched_now() - started);
    if (clock->changes != seen)
        return now;
    if (rc < 0) {
        clock->anchored = false;
        return INFINITY;
    }
    // The reading stands for the moment mpv answered, not when it was asked.
    // A frame that came between two close readings marks when the frame
    // clock stood exactly at its time.
    if (!audio && clock->anchored && !clock->audio && position > clock->position &&
        taken - clock->wall <= FRAME_STEP_GAP) {
        clock->step_known = true;
        clock->step_position = position;
        clock->step_wall = (clock->wall + taken) / 2;
        if (position - clock->position < FRAME_LONGEST)
            clock->frame_period = position - clock->position;
    }
    clock->span = clock->anchored ? fmin(clock->span * 2, SPAN_LONGEST) : SPAN_FIRST;
    clock->anchored = true;
    clock->audio = audio;
    clock->position = position;
    clock->wall = taken;

    // The audio clock is continuous: a cue a hair ahead fires now rather
    // than after another wake-up.
    double reach = audio ? position + EARLY_OK * speed : position;
    if (cue_time <= reach) {
        take_reached(st, reach, position, batch);
        return now;
    }
    double due = taken + (cue_time - position) / speed;
    double renew = taken + clock->span;
    if (audio)
        return fmin(fmax(due, taken + RECHECK), renew);
    double look = frame_look(clock, cue_time, speed, due);
    if (clock->step_known && clock->frame_period > 0) {
        // The frame after the one shown comes when the frame clock reaches
        // its time: no need to look before.
        double next_frame = clock->step_wall +
                            (position + clock->frame_period - clock->step_position) / speed -
                            FRAME_MARGIN;
        look = fmax(look, next_frame);
    }
    if (look > taken)
        return fmin(look, renew);
    return taken + FRAME_POLL;
}

double sched_run(plugin_state_t *st, double now, unsigned *changes)
{
    VT_ASSERT(st);
    fire_batch_t batch;
    for (;;) {
        pthread_mutex_lock(&st->lock);
        double look = step(st, now, &batch);
        if (changes != NULL)
            *changes = st->clock.changes;
        pthread_mutex_unlock(&st->lock);
        if (batch.count == 0)
            return look;
        double started = sched_now();
        fire_batch(st, &batch);
        now += sched_now() - started;
    }
}

void *timer_thread(void *arg)
{
    plugin_state_t *st = (plugin_state_t *)arg;
    VT_ASSERT(st);
    log_defer(true);
    while (st->running && !st->stopping) {
        unsigned seen = 0;
        double look = sched_run(st, sched_now(), &seen);
        int lines = log_queued();
        if (lines > 0) {
            // The lines of what just fired, after the sends: here when there
            // is time before the next look, else by the writer thread.
            if (lines <= LOG_HERE_LINES && look - sched_now() > LOG_HERE_GAP && log_try_flush())
                continue; // time has passed: look again
            log_writer_wake();
        }
        pthread_mutex_lock(&st->lock);
        // A change since the step was taken: look again before sleeping.
        if (st->clock.changes == seen && st->running && !st->stopping) {
            if (std::isinf(look)) {
                pthread_cond_wait(&st->wake, &st->lock);
            } else if (look > sched_now()) {
                mono_cond_wait_until(&st->wake, &st->lock, look);
            }
        }
        pthread_mutex_unlock(&st->lock);
    }
    log_defer(false);
    log_writer_wake();
    return NULL;
}
