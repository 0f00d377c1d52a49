#pragma once
// Condition waits against the monotonic clock, so that a change of the wall
// clock never moves a cue. macOS cannot set a condition's clock, so each
// platform has its own file behind these two names.
#include <pthread.h>

#include <cmath>
#include <ctime>

void mono_cond_init(pthread_cond_t *cond);
// Waits until signalled or until `deadline`, in seconds of CLOCK_MONOTONIC.
// Must be called with `mutex` held.
void mono_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, double deadline);

// Seconds as a timespec, for either platform's wait.
inline timespec mono_timespec(double seconds)
{
    timespec at;
    double whole = std::floor(seconds);
    at.tv_sec = (time_t)whole;
    at.tv_nsec = (long)((seconds - whole) * 1e9);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}
