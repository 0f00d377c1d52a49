#pragma once
// Small helpers without plug-in state: the CSV field splitter, the two
// timecode notations and the lookup of mpv's configuration folder.

// Size of the buffer that get_mpv_home_path fills.
#define MPV_HOME_PATH_SIZE 512

// Splits off the next field at *cursor, ending it at the first of delims.
// Empty fields come back as empty texts; NULL once the text is used up.
char *csv_strsep(char **cursor, const char *delims);

// csv_strsep for one delimiter, where a field that begins with a double
// quote runs to the closing quote ("" stands for one quote inside) and is
// unquoted in place. A line that ends inside a quote sets *open_quote and
// gives the rest of the line as the field.
char *csv_quoted_field(char **cursor, char delim, bool *open_quote);

// What the parsers write to stderr for a field they cannot read.
#define TIMECODE_INVALID_MESSAGE "Invalid timecode format\n"

// "hh:mm:ss.sss" in seconds; -1 (and a line on stderr) when unreadable, 0 for NULL.
double parse_timecode(const char *text);
// The same, quietly: false when text is not a plain timecode.
bool read_timecode(const char *text, double *seconds);

// "hh:mm:ss:ff" at fps frames per second; -1 (and a line on stderr) when
// unreadable, 0 for NULL.
double parse_smtpte(const char *text, int fps);

// How a start time in a Reaper marker list reads.
#define REAPER_TIME_OK 0
#define REAPER_TIME_UNREADABLE 1
#define REAPER_TIME_MEASURES_BEATS 2 // "22.3.00": needs the tempo
#define REAPER_TIME_SAMPLES 3        // a whole number: needs the sample rate

// REAPER's start time: "hh:mm:ss:ff" at fps frames per second exactly as
// parse_smtpte reads it, else "h:mm:ss.fff", "m:ss.fff" or seconds with a
// fraction. Writes nothing to stderr; *seconds is set when the result is
// REAPER_TIME_OK.
int read_reaper_time(const char *text, int fps, double *seconds);

// mpv's configuration folder into buf (MPV_HOME_PATH_SIZE bytes): 0, or -1
// when it cannot be determined (buf is then left alone).
int get_mpv_home_path(char *buf);
