#pragma once
// POSIX threads, mutexes, condition variables, clocks and sleeping for the
// Windows build, on Windows threads, critical sections and condition
// variables. The Windows build finds this header as <pthread.h>; the plug-in's
// code is written against POSIX and never tests the platform.
//
// Results: the thread and mutex calls return 0 for success and 1 for a
// failure or a required null argument (pthread_join always 0;
// pthread_mutex_trylock EBUSY while another thread holds the mutex). The
// condition-variable calls follow POSIX: 0 or an error number (EINVAL,
// ETIMEDOUT); clock_gettime and nanosleep return -1 and set errno.
#include <winsock2.h> // before windows.h, for liblo's sake
#include <windows.h>

#include <errno.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *pthread_t; // the thread's handle, closed by pthread_join
typedef struct pthread_attr {
    int unused;
} pthread_attr_t;

// A critical section: the thread that holds it may enter it again, whatever
// type was asked for.
typedef CRITICAL_SECTION pthread_mutex_t;
typedef struct pthread_mutexattr {
    int type; // kept, never read
} pthread_mutexattr_t;

#define PTHREAD_MUTEX_NORMAL 0
#define PTHREAD_MUTEX_RECURSIVE 1
#define PTHREAD_MUTEX_ERRORCHECK 2
#define PTHREAD_MUTEX_DEFAULT PTHREAD_MUTEX_NORMAL

#ifndef __clockid_t_defined
typedef int clockid_t;
#define __clockid_t_defined 1
#endif
#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#endif
#ifndef CLOCK_MONOTONIC
#define CLOCK_MONOTONIC 1
#endif

typedef struct pthread_condattr {
    clockid_t clock;
} pthread_condattr_t;

// The clock against which pthread_cond_timedwait reads its deadline.
typedef struct pthread_cond {
    CONDITION_VARIABLE cv;
    clockid_t clock;
} pthread_cond_t;

#define PTHREAD_COND_INITIALIZER                                                                   \
    {                                                                                              \
        CONDITION_VARIABLE_INIT, CLOCK_REALTIME                                                    \
    }

// The start record of a new thread; the thread frees it before the routine runs.
typedef struct win_thread_start {
    void *(*start_routine)(void *);
    void *arg;
} win_thread_start_t;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *),
                   void *arg);
int pthread_join(pthread_t thread, void **retval);
int pthread_detach(pthread_t thread);

int pthread_mutexattr_init(pthread_mutexattr_t *attr);
int pthread_mutexattr_destroy(pthread_mutexattr_t *attr);
int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type);
int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int pthread_mutex_destroy(pthread_mutex_t *mutex);
int pthread_mutex_lock(pthread_mutex_t *mutex);
int pthread_mutex_trylock(pthread_mutex_t *mutex);
int pthread_mutex_unlock(pthread_mutex_t *mutex);

int pthread_condattr_init(pthread_condattr_t *attr);
int pthread_condattr_destroy(pthread_condattr_t *attr);
int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock);
int pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock);
int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
int pthread_cond_destroy(pthread_cond_t *cond);
int pthread_cond_signal(pthread_cond_t *cond);
int pthread_cond_broadcast(pthread_cond_t *cond);
int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
// abstime is a deadline on the condition variable's clock.
int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                           const struct timespec *abstime);

// CLOCK_MONOTONIC (the performance counter) and CLOCK_REALTIME (the system
// time since 1970).
int clock_gettime(clockid_t clock, struct timespec *tp);
// Never returns early; *remain, when given, is set to zero.
int nanosleep(const struct timespec *request, struct timespec *remain);

#ifdef __cplusplus
}
#endif
