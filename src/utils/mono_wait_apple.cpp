// macOS: no clock choice for conditions, so the wait is relative to now on
// the monotonic clock.
#include "utils/mono_wait.h"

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
    timespec span = mono_timespec(left);
    pthread_cond_timedwait_relative_np(cond, mutex, &span);
}
