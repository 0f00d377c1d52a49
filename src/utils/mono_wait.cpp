// POSIX (and the Windows layer): the condition keeps CLOCK_MONOTONIC.
#include "utils/mono_wait.h"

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
    timespec at = mono_timespec(deadline);
    pthread_cond_timedwait(cond, mutex, &at);
}
