#pragma once
// One cue of a cue list, and the readers of the two cue-list formats.
#include <cstddef>

#include "vector/vector.h"

#define CUE_ID_SIZE 8
#define CUE_NAME_SIZE 24
#define CUE_ADDR_SIZE 256
#define CUE_LINE_SIZE 1024
#define REAPER_FPS 24

// The largest list read: far beyond any show, yet small enough that a
// runaway file cannot take the player's memory. A list over either bound is
// refused whole.
#define CUE_LIST_MAX_CUES 1000000
#define CUE_LIST_MAX_BYTES (128u * 1024 * 1024)

// One heap block per cue: the record, then its name and address texts, so
// that a cue takes little more than its text. cue_free() releases it.
typedef struct cue {
    double time;          // seconds; negative never fires
    const char *osc_addr; // sent as is when the cue fires; < CUE_ADDR_SIZE bytes
    const char *name;     // Reaper marker name, < CUE_NAME_SIZE bytes; "" in plain lists
    char id[CUE_ID_SIZE]; // line number, or the Reaper marker id
    // A plain list's address with arguments, ready to send (cue_args.h);
    // NULL: osc_addr is sent alone. osc_addr then holds the field as written.
    struct cue_message *message;
} cue_t;

// A cue block holding copies of the first CUE_NAME_SIZE - 1 bytes of name
// and the first CUE_ADDR_SIZE - 1 bytes of osc_addr; time -1, id empty.
cue_t *cue_new(const char *name, size_t name_length, const char *osc_addr, size_t addr_length);

// Appends the cues of the file to v in file order, choosing the format by
// its first byte. 1 once the file is read; -1 when it cannot be opened or
// read, or is over a bound (v is then unchanged).
int read_cue_csv(const char *filename, vector_t *v);
int read_reaper_csv(const char *filename, vector_t *v);

// What a reader can tell about a cue's line beyond the cue itself.
#define CUE_LINE_FINE 0
#define CUE_LINE_NO_TIME 1          // no time field: a blank line, too few fields
#define CUE_LINE_BAD_TIME 2         // a time field that does not read
#define CUE_LINE_MEASURES_BEATS 3   // Reaper: a start time in measures.beats
#define CUE_LINE_SAMPLES 4          // Reaper: a start time in samples
#define CUE_LINE_OPEN_QUOTE 5       // Reaper: a quote that is never closed
#define CUE_LINE_ARGS_OPEN_QUOTE 6  // plain: a quoted argument that is never closed
#define CUE_LINE_ARGS_AFTER_QUOTE 7 // plain: text right after a quoted argument
#define CUE_LINE_ARGS_RANGE 8       // plain: a number argument out of its type's range

#define CUE_FORMAT_PLAIN 1
#define CUE_FORMAT_REAPER 2

#define CUE_ERROR_SIZE 256

// For tools that check a list: told about every cue as it is made. With a
// record given, a reader writes nothing to stderr; log lines stay.
typedef struct cue_notes {
    // Each cue in file order, with the number of its line in the file
    // (counting every line from 1), one of CUE_LINE_* and its time field as
    // written (NULL when the line has none).
    void (*on_cue)(void *ctx, const cue_t *cue, int line, int what, const char *time_text);
    void *ctx;
    int format;                 // CUE_FORMAT_*, once the file is open
    char error[CUE_ERROR_SIZE]; // the reason, when the result is -1
} cue_notes_t;

// read_cue_csv, telling notes (which may be NULL) about each line.
int read_cue_list(const char *filename, vector_t *v, cue_notes_t *notes);

// What a CUE_LINE_* means, in a technician's words ("" for CUE_LINE_FINE).
const char *cue_line_text(int what, int format);

// qsort comparator over a vector of cue_t pointers: ascending time.
int compare_cues(const void *a, const void *b);

// Sorts a vector of cues by ascending time, cues of equal time in the order
// they had (file order, straight from a reader).
void sort_cue_list(vector_t *v);
