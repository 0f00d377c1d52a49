#include <cstring>

#include "utils/utils.h"

char *csv_strsep(char **cursor, const char *delims)
{
    char *start = *cursor;
    if (start == NULL)
        return NULL;
    char *end = start + strcspn(start, delims);
    if (*end != '\0') {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = NULL;
    }
    return start;
}

char *csv_quoted_field(char **cursor, char delim, bool *open_quote)
{
    char *start = *cursor;
    if (start == NULL)
        return NULL;
    if (*start != '"') {
        char *end = strchr(start, delim);
        if (end != NULL) {
            *end = '\0';
            *cursor = end + 1;
        } else {
            *cursor = NULL;
        }
        return start;
    }
    // Unquoted in place: the text only ever moves towards the start.
    char *read = start + 1;
    char *write = start;
    for (;;) {
        if (*read == '\0') {
            *open_quote = true;
            *write = '\0';
            *cursor = NULL;
            return start;
        }
        if (*read == '"') {
            if (read[1] != '"')
                break;
            read++;
        }
        *write++ = *read++;
    }
    // Text between the closing quote and the delimiter stays, as written.
    for (read++; *read != '\0' && *read != delim;)
        *write++ = *read++;
    *cursor = (*read == delim) ? read + 1 : NULL;
    *write = '\0';
    return start;
}
