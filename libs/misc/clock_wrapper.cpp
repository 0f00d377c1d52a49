// Clocks and sleeping of the Windows build.
#include "pthread_wrapper.h"

#include <stdint.h>

// 100-ns intervals from 1601-01-01 (FILETIME) to 1970-01-01.
static const int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

static int64_t monotonic_ns(void)
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    int64_t f = frequency.QuadPart;
    int64_t c = counter.QuadPart;
    // Split, so that the product cannot overflow.
    return c / f * 1000000000LL + c % f * 1000000000LL / f;
}

int clock_gettime(clockid_t clock, struct timespec *tp)
{
    if (tp == NULL) {
        errno = EFAULT;
        return -1;
    }
    int64_t ns;
    if (clock == CLOCK_MONOTONIC) {
        ns = monotonic_ns();
    } else if (clock == CLOCK_REALTIME) {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        int64_t ticks = ((int64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
        ns = (ticks - FILETIME_UNIX_EPOCH) * 100;
    } else {
        errno = EINVAL;
        return -1;
    }
    tp->tv_sec = (time_t)(ns / 1000000000LL);
    tp->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}

int nanosleep(const struct timespec *request, struct timespec *remain)
{
    if (request == NULL || request->tv_sec < 0 || request->tv_nsec < 0 ||
        request->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    int64_t end = monotonic_ns() + (int64_t)request->tv_sec * 1000000000LL + request->tv_nsec;
    // Sleep works in milliseconds and may wake a little early: round up and
    // check the clock again.
    for (int64_t left = end - monotonic_ns(); left > 0; left = end - monotonic_ns()) {
        int64_t ms = (left + 999999) / 1000000;
        Sleep(ms >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)ms);
    }
    if (remain != NULL) {
        remain->tv_sec = 0;
        remain->tv_nsec = 0;
    }
    return 0;
}
