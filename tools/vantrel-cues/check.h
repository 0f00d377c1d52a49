#pragma once
// One cue list read with the plug-in's own readers, in firing order, with
// every line that will not do what its writer meant.
#include <string>
#include <vector>

#include "plugin/cue.h"

// One argument sent after a cue's address: its OSC type (i, f, s, T, F)
// and its value as text (strings as they are, unquoted).
struct checked_arg_t {
    char type;
    std::string value;
};

struct checked_cue_t {
    int line;
    std::string id;
    double time;
    std::string address; // the OSC address, without the arguments
    std::string name;
    std::vector<checked_arg_t> arguments;
};

struct flag_t {
    int line;
    // "unreadable time", "unreadable arguments", "empty address", "negative
    // time", "never fires"
    const char *kind;
    std::string text; // the time (the address, for arguments) as written, if any
    std::string reason;
};

struct checked_list_t {
    std::string list_path;
    std::string media_path; // empty when a list was named directly
    int format = 0;         // CUE_FORMAT_*, 0 when the list was not read
    std::string error;      // why the list was not read
    int lines_with_cues = 0;
    std::vector<checked_cue_t> cues; // those that fire, in the order they fire
    std::vector<flag_t> flags;       // in line order
};

// A name ending in ".csv" is the list itself; any other name is a media
// file, whose list is that name with ".csv" appended, as the plug-in looks.
void check_list(const std::string &name, checked_list_t *out);

// A float as the shortest text that reads back as the same float.
std::string float_text(float value);

// Seconds as h:mm:ss.mmm, rounded to the millisecond.
std::string clock_text(double seconds);
