#include "utils/text.h"

#include <cstdarg>
#include <cstdio>

void text_format(char *dst, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(dst, size, format, args);
    va_end(args);
}
