/* A C plug-in for mpv that leaks one block on purpose and returns at once:
 * the leak check loads it beside ours to prove that a leak made inside a
 * plug-in's thread is reported and traced to that plug-in. */
#include <stdlib.h>
#include <string.h>

static char *volatile canary;

__attribute__((visibility("default"))) int mpv_open_cplugin(void *handle)
{
    (void)handle;
    char *block = malloc(77);
    if (block != NULL)
        memset(block, 'c', 77);
    canary = block;
    canary = NULL;
    return 0;
}
