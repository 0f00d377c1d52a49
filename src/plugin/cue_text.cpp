#include "plugin/cue_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

static const size_t FIRST_CHUNK = 64 * 1024;

int cue_text_read(FILE *fp, size_t max_bytes, cue_text_t *text)
{
    text->bytes = NULL;
    text->size = 0;
    // Start from the size the file claims; the loop below copes with a file
    // that grows or shrinks while it is read.
    size_t capacity = FIRST_CHUNK;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && st.st_size > 0) {
        if ((unsigned long long)st.st_size > max_bytes) {
            errno = EFBIG;
            return -1;
        }
        capacity = (size_t)st.st_size + 1;
    }
    char *bytes = NULL;
    size_t size = 0;
    for (;;) {
        if (size == capacity || bytes == NULL) {
            if (bytes != NULL)
                capacity = capacity > max_bytes / 2 ? max_bytes + 1 : capacity * 2;
            char *grown = (char *)realloc(bytes, capacity + 1);
            if (grown == NULL) {
                free(bytes);
                errno = ENOMEM;
                return -1;
            }
            bytes = grown;
        }
        size_t got = fread(bytes + size, 1, capacity - size, fp);
        size += got;
        if (size > max_bytes) {
            free(bytes);
            errno = EFBIG;
            return -1;
        }
        if (got == 0 || size < capacity) {
            if (ferror(fp)) {
                int error = errno != 0 ? errno : EIO;
                free(bytes);
                errno = error;
                return -1;
            }
            if (feof(fp))
                break;
        }
    }
    bytes[size] = '\0';
    text->bytes = bytes;
    text->size = size;
    return 0;
}

void cue_text_free(cue_text_t *text)
{
    free(text->bytes);
    text->bytes = NULL;
    text->size = 0;
}

char *cue_text_next_line(cue_text_t *text, size_t *at, size_t max_length, size_t *length)
{
    if (*at >= text->size)
        return NULL;
    char *line = text->bytes + *at;
    size_t left = text->size - *at;
    char *lf = (char *)memchr(line, '\n', left);
    size_t full = lf != NULL ? (size_t)(lf - line) : left;
    *at += lf != NULL ? full + 1 : full;
    // Ends the line on its line feed, or within the part that is dropped.
    *length = full < max_length ? full : max_length;
    line[*length] = '\0';
    return line;
}

size_t cue_text_count_lines(const cue_text_t *text, char skip_first)
{
    size_t lines = 0;
    const char *p = text->bytes;
    const char *end = text->bytes + text->size;
    while (p < end) {
        const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (skip_first == '\0' || *p != skip_first)
            lines++;
        p = lf != NULL ? lf + 1 : end;
    }
    return lines;
}
