#pragma once
// The one logging call: a line to the system log and/or standard output,
// as plugin_cfg.log_targets selects. Safe from any thread.
//
// A thread on a timing path (the cue timer) defers its lines: log_msg then
// only formats the line into a bounded queue, and the lines are written
// later by log_flush or by the writer thread. A thread that finds the queue
// full writes the queued lines itself first: no line is ever lost.

#define LOG_SEVERITY_INFO 0
#define LOG_SEVERITY_ERROR 30

// Reverse-domain identifier that tags system-log lines.
#define VENDOR_ID "org.vantrel"

#define LOG_MSG_SIZE 256
#define LOG_QUEUE_LINES 2048

void log_msg(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

// From now on the calling thread's lines go to the queue (true) or are
// written at once (false, the default).
void log_defer(bool on);
// Lines waiting in the queue.
int log_queued(void);
// Writes the queued lines on the calling thread, in order.
void log_flush(void);
// The same, unless another thread is writing them already (false then).
bool log_try_flush(void);

// The writer thread that writes queued lines when woken. 0 when it runs.
int log_writer_start(void);
// Hands the queued lines to the writer thread (on the caller when none runs).
void log_writer_wake(void);
// Writes what is left and ends the writer thread.
void log_writer_stop(void);
