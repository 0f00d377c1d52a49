#pragma once
// Assertions for programming errors. They stay on in release builds: a show
// is better stopped loudly than run on with a broken invariant.
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void vt_assert_fail(const char *expr, const char *file, int line)
{
    std::fprintf(stderr, "Assertion failed: %s (%s:%d)\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

#define VT_ASSERT(expr) ((expr) ? (void)0 : vt_assert_fail(#expr, __FILE__, __LINE__))
