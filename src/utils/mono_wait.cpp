// POSIX (and the Windows layer): the condition keeps CLOCK_MONOTONIC.
#include "utils/mono_wait.h"

#include <cmath>
#include <ctime>

void mono_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void mono_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, double deadline)
{
    timespec at;
    double whole = std::floor(deadline);
    at.tv_sec = (time_t)whole;
    at.tv_nsec = (long)((deadline - whole) * 1e9);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cond, mutex, &at);
}
