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
