// mpv's configuration folder on POSIX: ~/.config/mpv.
#include <cstdio>
#include <cstdlib>

#include "utils/utils.h"

int get_mpv_home_path(char *buf)
{
    const char *home = getenv("HOME");
    if (home == NULL)
        return -1;
    snprintf(buf, MPV_HOME_PATH_SIZE, "%s/.config/mpv", home);
    return 0;
}
