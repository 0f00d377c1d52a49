#pragma once
// One cue of a cue list, and the readers of the two cue-list formats.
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

typedef struct cue {
    char id[CUE_ID_SIZE];         // line number, or the Reaper marker id
    char name[CUE_NAME_SIZE];     // Reaper marker name; empty in plain lists
    double time;                  // seconds; negative never fires
    char osc_addr[CUE_ADDR_SIZE]; // sent as is when the cue fires
} cue_t;

// Appends the cues of the file to v in file order, choosing the format by
// its first byte. 1 once the file is read; -1 when it cannot be opened or
// read, or is over a bound (v is then unchanged).
int read_cue_csv(const char *filename, vector_t *v);
int read_reaper_csv(const char *filename, vector_t *v);

// qsort comparator over a vector of cue_t pointers: ascending time.
int compare_cues(const void *a, const void *b);
