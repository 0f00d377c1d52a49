#pragma once
// Small helpers without plug-in state: the CSV field splitter, the two
// timecode notations and the lookup of mpv's configuration folder.

// Size of the buffer that get_mpv_home_path fills.
#define MPV_HOME_PATH_SIZE 512

// Splits off the next field at *cursor, ending it at the first of delims.
// Empty fields come back as empty texts; NULL once the text is used up.
char *csv_strsep(char **cursor, const char *delims);

// "hh:mm:ss.sss" in seconds; -1 (and a line on stderr) when unreadable, 0 for NULL.
double parse_timecode(const char *text);

// "hh:mm:ss:ff" at fps frames per second; -1 (and a line on stderr) when
// unreadable, 0 for NULL.
double parse_smtpte(const char *text, int fps);

// mpv's configuration folder into buf (MPV_HOME_PATH_SIZE bytes): 0, or -1
// when it cannot be determined (buf is then left alone).
int get_mpv_home_path(char *buf);
