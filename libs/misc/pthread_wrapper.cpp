// Threads, mutexes and condition variables of the Windows build.
#include "pthread_wrapper.h"

#include <stdint.h>
#include <stdlib.h>

static DWORD WINAPI win_thread_entry(LPVOID param)
{
    win_thread_start_t *start = (win_thread_start_t *)param;
    void *(*routine)(void *) = start->start_routine;
    void *arg = start->arg;
    free(start);
    routine(arg);
    return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *, void *(*start_routine)(void *),
                   void *arg)
{
    if (thread == NULL || start_routine == NULL)
        return 1;
    win_thread_start_t *start = (win_thread_start_t *)malloc(sizeof *start);
    if (start == NULL)
        return 1;
    start->start_routine = start_routine;
    start->arg = arg;
    HANDLE handle = CreateThread(NULL, 0, win_thread_entry, start, 0, NULL);
    *thread = handle;
    if (handle == NULL) {
        // The thread never ran, so the record is still ours.
        free(start);
        return 1;
    }
    return 0;
}

int pthread_join(pthread_t thread, void **)
{
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 0;
}

int pthread_detach(pthread_t thread)
{
    CloseHandle(thread);
    return 0;
}

int pthread_mutexattr_init(pthread_mutexattr_t *attr)
{
    if (attr == NULL)
        return 1;
    attr->type = PTHREAD_MUTEX_DEFAULT;
    return 0;
}

int pthread_mutexattr_destroy(pthread_mutexattr_t *attr)
{
    return attr == NULL ? 1 : 0;
}

int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type)
{
    if (attr != NULL)
        attr->type = type;
    return 0;
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *)
{
    if (mutex == NULL)
        return 1;
    InitializeCriticalSection(mutex);
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    if (mutex == NULL)
        return 1;
    DeleteCriticalSection(mutex);
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    if (mutex == NULL)
        return 1;
    EnterCriticalSection(mutex);
    return 0;
}

int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    if (mutex == NULL)
        return 1;
    return TryEnterCriticalSection(mutex) ? 0 : EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    if (mutex == NULL)
        return 1;
    LeaveCriticalSection(mutex);
    return 0;
}

static bool clock_supported(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC;
}

int pthread_condattr_init(pthread_condattr_t *attr)
{
    if (attr == NULL)
        return EINVAL;
    attr->clock = CLOCK_REALTIME;
    return 0;
}

int pthread_condattr_destroy(pthread_condattr_t *attr)
{
    return attr == NULL ? EINVAL : 0;
}

int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock)
{
    if (attr == NULL || !clock_supported(clock))
        return EINVAL;
    attr->clock = clock;
    return 0;
}

int pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock)
{
    if (attr == NULL || clock == NULL)
        return EINVAL;
    *clock = attr->clock;
    return 0;
}

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    if (cond == NULL || (attr != NULL && !clock_supported(attr->clock)))
        return EINVAL;
    InitializeConditionVariable(&cond->cv);
    cond->clock = attr != NULL ? attr->clock : CLOCK_REALTIME;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t *cond)
{
    // A Windows condition variable holds no resources.
    return cond == NULL ? EINVAL : 0;
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    if (cond == NULL)
        return EINVAL;
    WakeConditionVariable(&cond->cv);
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    if (cond == NULL)
        return EINVAL;
    WakeAllConditionVariable(&cond->cv);
    return 0;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    if (cond == NULL || mutex == NULL)
        return EINVAL;
    return SleepConditionVariableCS(&cond->cv, mutex, INFINITE) ? 0 : EINVAL;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *abstime)
{
    if (cond == NULL || mutex == NULL || abstime == NULL || abstime->tv_nsec < 0 ||
        abstime->tv_nsec >= 1000000000L)
        return EINVAL;
    // The wait is in whole milliseconds and may end a little early, so the
    // deadline is read again: ETIMEDOUT only once the clock has passed it.
    for (;;) {
        struct timespec now;
        if (clock_gettime(cond->clock, &now) != 0)
            return EINVAL;
        int64_t left_ns = ((int64_t)abstime->tv_sec - (int64_t)now.tv_sec) * 1000000000LL +
                          ((int64_t)abstime->tv_nsec - (int64_t)now.tv_nsec);
        if (left_ns <= 0)
            return ETIMEDOUT;
        int64_t left_ms = (left_ns + 999999) / 1000000;
        // INFINITE is 0xFFFFFFFF: a longer wait is made in several steps.
        DWORD wait_ms = left_ms >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)left_ms;
        if (SleepConditionVariableCS(&cond->cv, mutex, wait_ms))
            return 0;
        if (GetLastError() != ERROR_TIMEOUT)
            return EINVAL;
    }
}
