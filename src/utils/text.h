#pragma once
#include <cstddef>

// Formats into a fixed field, cutting what does not fit and always leaving a
// terminating NUL. For the places where a cut is the intended behaviour.
void text_format(char *dst, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
