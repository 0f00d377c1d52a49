/* A stand-in plug-in for checking the inspection itself: it calls the client
 * functions that the real one needs, and keeps one helper of its own. With
 * VANTREL_STRANGER it also needs a function that neither the system nor mpv
 * has; with VANTREL_LIBLO one that only a shared liblo has. */
#include <stddef.h>
#include <stdint.h>

typedef struct mpv_handle mpv_handle;
typedef struct mpv_event {
    int event_id;
} mpv_event;
int mpv_get_property(mpv_handle *, const char *, int, void *);
int mpv_observe_property(mpv_handle *, uint64_t, const char *, int);
mpv_event *mpv_wait_event(mpv_handle *, double);
int mpv_command_async(mpv_handle *, uint64_t, const char **);
void mpv_free(void *);
const char *mpv_error_string(int);
#if defined(VANTREL_STRANGER) || defined(VANTREL_LIBLO)
int lo_send(void *, const char *, const char *, ...);
#endif

__attribute__((visibility("hidden"))) int tiny_helper(mpv_handle *h)
{
    const char *cmd[] = {"cycle", "pause", NULL};
    char *path = NULL;
    if (mpv_get_property(h, "path", 1, &path) >= 0)
        mpv_free(path);
    mpv_observe_property(h, 0, "pause", 3);
#if defined(VANTREL_STRANGER) || defined(VANTREL_LIBLO)
    lo_send(NULL, "/mpv/start", "");
#endif
    return mpv_command_async(h, 0, cmd);
}

__attribute__((visibility("default"))) int mpv_open_cplugin(mpv_handle *h)
{
    int rc = tiny_helper(h);
    while (mpv_wait_event(h, 0.2)->event_id != 1) {
    }
    if (rc < 0) {
        (void)mpv_error_string(rc);
        return -1;
    }
    return 0;
}
