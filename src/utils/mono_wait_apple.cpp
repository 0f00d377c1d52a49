// macOS: no clock choice for conditions, so the wait is relative to now on
// the monotonic clock.
#include "utils/mono_wait.h"

#include <cmath>
#include <ctime>

void mono_cond_init(pthread_cond_t *cond)
{
    pthread_cond_init(cond, NULL);
}

void mono_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, double deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double left = deadline - ((double)now.tv_sec + (double)now.tv_nsec * 1e-9);
    if (left <= 0)
        return;
    timespec span;
    double whole = std::floor(left);
    span.tv_sec = (time_t)whole;
    span.tv_nsec = (long)((left - whole) * 1e9);
    if (span.tv_nsec >= 1000000000L) {
        span.tv_sec++;
        span.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait_relative_np(cond, mutex, &span);
}
