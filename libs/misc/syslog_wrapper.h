#pragma once
// syslog for the Windows build, on the Windows Event Log. The Windows build
// finds this header as <syslog.h>.

#define LOG_ERR 1
#define LOG_INFO 2

// The event source under which every line is reported; a build setting.
#ifndef VANTREL_EVENT_SOURCE
#define VANTREL_EVENT_SOURCE "org.vantrel"
#endif

// Longest text of one event, in bytes; longer lines are cut.
#define SYSLOG_LINE_SIZE 256

#ifdef __cplusplus
extern "C" {
#endif

// One information event per call, whatever the priority. The text is UTF-8
// (text that is not valid UTF-8 is read in the ANSI code page). When the
// event source cannot be registered, the line is lost and a note goes to
// standard error.
void syslog(int priority, const char *format, ...) __attribute__((format(gnu_printf, 2, 3)));

#ifdef __cplusplus
}
#endif
