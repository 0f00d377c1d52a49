#pragma once
#include <cstddef>

// Formats into a fixed field, cutting what does not fit and always leaving a
// terminating NUL. For the places where a cut is the intended behaviour.
void text_format(char *dst, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies src into a fixed field of size bytes: its first size - 1 bytes at
// most, always terminated. The fast form of text_format(dst, size, "%s", src).
void text_copy(char *dst, size_t size, const char *src);

// Writes a non-negative number in decimal, cut like text_format(dst, size, "%d").
void text_int(char *dst, size_t size, int value);
