#pragma once
// A cue-list file read whole, within a size bound, and walked line by line.
#include <cstddef>
#include <cstdio>

typedef struct cue_text {
    char *bytes; // the file's bytes, with a NUL after the last one
    size_t size; // bytes read
} cue_text_t;

// Reads the rest of fp into text. 0; -1 with errno set on a read error or
// when memory runs out, or with EFBIG when the file holds more than
// max_bytes (text is then left empty).
int cue_text_read(FILE *fp, size_t max_bytes, cue_text_t *text);
void cue_text_free(cue_text_t *text);

// Ends the line that starts at *at in place and moves *at past it, its line
// feed included. The line keeps at most max_length bytes before its line
// feed; the rest of a longer line is dropped with it, never read as a line
// of its own. *length: the bytes kept, which may hold a NUL. NULL once the
// text is used up.
char *cue_text_next_line(cue_text_t *text, size_t *at, size_t max_length, size_t *length);

// Lines that cue_text_next_line would give, leaving out those whose first
// byte is skip_first (none when it is '\0').
size_t cue_text_count_lines(const cue_text_t *text, char skip_first);
