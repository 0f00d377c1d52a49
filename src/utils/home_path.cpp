#include <cstdio>
#include <cstdlib>

#include "utils/utils.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

int get_mpv_home_path(char *buf)
{
    char appdata[MAX_PATH + 1] = {0};
    if (FAILED(SHGetFolderPathA(NULL, CSIDL_APPDATA, NULL, 0, appdata)))
        return -1;
    snprintf(buf, MPV_HOME_PATH_SIZE, "%s\\mpv", appdata);
    return 0;
}
#else
int get_mpv_home_path(char *buf)
{
    const char *home = getenv("HOME");
    if (home == NULL)
        return -1;
    snprintf(buf, MPV_HOME_PATH_SIZE, "%s/.config/mpv", home);
    return 0;
}
#endif
