#include "plugin/log.h"

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plugin/plugin.h"

namespace
{

struct queued_line_t {
    int severity;
    char text[LOG_MSG_SIZE];
};

// The queue: `lock` guards everything in it; `flush_lock` is held by the one
// thread that writes queued lines, so that they come out in order.
struct log_queue_t {
    std::atomic<int> ready{0}; // 0 not set up, 1 being set up, 2 ready
    pthread_mutex_t lock;
    pthread_mutex_t flush_lock;
    pthread_cond_t wake;
    queued_line_t lines[LOG_QUEUE_LINES];
    unsigned head = 0;  // next line to write
    unsigned count = 0; // lines waiting
    bool writer_running = false;
    bool writer_stop = false;
    bool writer_wanted = false;
    pthread_t writer;
};

log_queue_t queue;
thread_local bool deferring = false;

// The locks are made on first use, by whichever thread comes first; a static
// initialiser is not something every platform layer offers.
log_queue_t *the_queue(void)
{
    if (queue.ready.load(std::memory_order_acquire) == 2)
        return &queue;
    int expected = 0;
    if (queue.ready.compare_exchange_strong(expected, 1)) {
        pthread_mutex_init(&queue.lock, NULL);
        pthread_mutex_init(&queue.flush_lock, NULL);
        pthread_cond_init(&queue.wake, NULL);
        queue.ready.store(2, std::memory_order_release);
    }
    while (queue.ready.load(std::memory_order_acquire) != 2) {
    }
    return &queue;
}

void write_line(int severity, const char *message)
{
    int32_t targets = plugin_cfg.log_targets;
    if (targets & 1)
        syslog(severity == LOG_SEVERITY_ERROR ? LOG_ERR : LOG_INFO, "[%s.%s] %s\n", VENDOR_ID,
               PLUGIN_NAME, message);
    if (targets & 2) {
        fprintf(stdout, "[%s] %s\n", PLUGIN_NAME, message);
        fflush(stdout);
    }
}

// A full queue is emptied by the thread that needs room: it waits for the
// log rather than lose a line.
void enqueue(int severity, const char *message)
{
    the_queue();
    for (;;) {
        pthread_mutex_lock(&queue.lock);
        if (queue.count < LOG_QUEUE_LINES) {
            queued_line_t *line = &queue.lines[(queue.head + queue.count) % LOG_QUEUE_LINES];
            line->severity = severity;
            memcpy(line->text, message, sizeof line->text);
            queue.count++;
            pthread_mutex_unlock(&queue.lock);
            return;
        }
        pthread_mutex_unlock(&queue.lock);
        log_flush();
    }
}

bool dequeue(queued_line_t *out)
{
    pthread_mutex_lock(&queue.lock);
    bool got = false;
    if (queue.count > 0) {
        *out = queue.lines[queue.head];
        queue.head = (queue.head + 1) % LOG_QUEUE_LINES;
        queue.count--;
        got = true;
    }
    pthread_mutex_unlock(&queue.lock);
    return got;
}

void *writer_thread(void *)
{
    pthread_mutex_lock(&queue.lock);
    for (;;) {
        while (!queue.writer_wanted && !queue.writer_stop)
            pthread_cond_wait(&queue.wake, &queue.lock);
        bool stop = queue.writer_stop;
        queue.writer_wanted = false;
        pthread_mutex_unlock(&queue.lock);
        log_flush();
        pthread_mutex_lock(&queue.lock);
        if (stop)
            break;
    }
    pthread_mutex_unlock(&queue.lock);
    return NULL;
}

} // namespace

void log_msg(int severity, const char *format, ...)
{
    char message[LOG_MSG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (deferring)
        enqueue(severity, message);
    else
        write_line(severity, message);
}

void log_defer(bool on)
{
    deferring = on;
}

int log_queued(void)
{
    the_queue();
    pthread_mutex_lock(&queue.lock);
    int n = (int)queue.count;
    pthread_mutex_unlock(&queue.lock);
    return n;
}

void log_flush(void)
{
    the_queue();
    pthread_mutex_lock(&queue.flush_lock);
    queued_line_t line;
    while (dequeue(&line))
        write_line(line.severity, line.text);
    pthread_mutex_unlock(&queue.flush_lock);
}

bool log_try_flush(void)
{
    the_queue();
    if (pthread_mutex_trylock(&queue.flush_lock) != 0)
        return false;
    queued_line_t line;
    while (dequeue(&line))
        write_line(line.severity, line.text);
    pthread_mutex_unlock(&queue.flush_lock);
    return true;
}

int log_writer_start(void)
{
    the_queue();
    pthread_mutex_lock(&queue.lock);
    queue.writer_stop = false;
    queue.writer_wanted = false;
    int rc = pthread_create(&queue.writer, NULL, writer_thread, NULL);
    queue.writer_running = rc == 0;
    pthread_mutex_unlock(&queue.lock);
    return rc == 0 ? 0 : -1;
}

void log_writer_wake(void)
{
    the_queue();
    pthread_mutex_lock(&queue.lock);
    bool running = queue.writer_running;
    if (running && !queue.writer_wanted) {
        queue.writer_wanted = true;
        pthread_cond_signal(&queue.wake);
    }
    pthread_mutex_unlock(&queue.lock);
    if (!running)
        log_flush();
}

void log_writer_stop(void)
{
    the_queue();
    pthread_mutex_lock(&queue.lock);
    bool running = queue.writer_running;
    if (running) {
        queue.writer_stop = true;
        pthread_cond_signal(&queue.wake);
    }
    pthread_mutex_unlock(&queue.lock);
    if (running)
        pthread_join(queue.writer, NULL);
    pthread_mutex_lock(&queue.lock);
    queue.writer_running = false;
    pthread_mutex_unlock(&queue.lock);
    log_flush();
}
