#pragma once
// The one logging call: a line to the system log and/or standard output,
// as plugin_cfg.log_targets selects. Safe from any thread.

#define LOG_SEVERITY_INFO 0
#define LOG_SEVERITY_ERROR 30

// Reverse-domain identifier that tags system-log lines.
#define VENDOR_ID "org.vantrel"

#define LOG_MSG_SIZE 256

void log_msg(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
