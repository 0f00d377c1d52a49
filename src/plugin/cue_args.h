#pragma once
// Arguments after the address of a plain list's cue: "/ch/01/mix/fader 0.75".
// A field that starts with "/" and holds a space is the address, then the
// arguments separated by spaces: an integer is i, a decimal number f,
// true/false are T/F, a double-quoted text (\" and \\ inside) or any other
// word is s. The message is built when the list is read, so that firing the
// cue parses and encodes nothing.
#include <lo/lo.h>

#include <atomic>
#include <cstddef>

#include "plugin/cue.h"

// A cue's ready message, shared by its cue and by the cues being fired: the
// list may be replaced while one is in flight, so whoever lets go last
// frees it.
typedef struct cue_message {
    std::atomic<int> holders;
    lo_message message; // the arguments; sent with lo_send_message
    char *path;         // the address, the field up to its first space
} cue_message_t;

// Whether a plain list's address field carries arguments.
bool cue_field_has_args(const char *field);

// Builds the message of a field that carries arguments (see above): NULL
// and a CUE_LINE_ARGS_* code when they do not read, else CUE_LINE_FINE.
cue_message_t *cue_message_parse(const char *field, int *what);

// Gives the cue the message of its address field when that carries
// arguments: CUE_LINE_FINE (also for a field without), or why the
// arguments do not read (the cue then has none and never fires).
int cue_attach_args(cue_t *cue, const char *field);

// A further holder (NULL passes through), and letting go of one.
cue_message_t *cue_message_hold(cue_message_t *m);
void cue_message_release(cue_message_t *m);

// Frees a cue made by cue_new, with its message.
void cue_free(cue_t *cue);

// One log line for each cue whose arguments do not read, up to a few, then
// one line for the rest.
typedef struct cue_args_report {
    int count;
} cue_args_report_t;
void cue_args_report_line(cue_args_report_t *r, int line, int what, const char *field);
void cue_args_report_end(const cue_args_report_t *r);
