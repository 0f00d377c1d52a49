#include "utils/text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void text_format(char *dst, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(dst, size, format, args);
    va_end(args);
}

void text_copy(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void text_int(char *dst, size_t size, int value)
{
    char digits[16];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits - 1, value);
    *r.ptr = '\0';
    text_copy(dst, size, digits);
}
