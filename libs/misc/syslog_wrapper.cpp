// syslog of the Windows build: one Event Log information event per line.
#include "syslog_wrapper.h"

#include <winsock2.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define EVENT_SOURCE_W L"" VANTREL_EVENT_SOURCE

// A cut line must not end inside a UTF-8 sequence, or the whole line would
// read as invalid UTF-8.
static void drop_partial_utf8(char *text, size_t length)
{
    size_t start = length;
    while (start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80)
        start--;
    if (start == 0)
        return;
    unsigned char lead = (unsigned char)text[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - (start - 1) < need)
        text[start - 1] = '\0';
}

// The plug-in's lines are UTF-8; ReportEventA would read them in the ANSI code
// page and garble every character outside ASCII.
static void to_wide(const char *text, wchar_t *wide, int wide_size)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, wide_size) > 0)
        return;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, wide_size) > 0)
        return;
    wide[0] = L'\0';
}

void syslog(int, const char *format, ...)
{
    char text[SYSLOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    else if ((size_t)n >= sizeof text)
        drop_partial_utf8(text, sizeof text - 1);

    wchar_t wide[SYSLOG_LINE_SIZE];
    to_wide(text, wide, SYSLOG_LINE_SIZE);

    HANDLE source = RegisterEventSourceW(NULL, EVENT_SOURCE_W);
    if (source == NULL) {
        fputs("Failed to register event source.\n", stderr);
        return;
    }
    LPCWSTR strings[1] = {wide};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, NULL, 1, 0, strings, NULL);
    DeregisterEventSource(source);
}
