// mpv's configuration folder on Windows: "mpv" in the roaming application-data
// folder, as UTF-8 like every other path the plug-in handles.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>

#include "utils/utils.h"

int get_mpv_home_path(char *buf)
{
    // The wide call: the ANSI one turns a user name outside the code page
    // into question marks, a folder that does not exist.
    wchar_t appdata[MAX_PATH + 1] = {0};
    if (FAILED(SHGetFolderPathW(NULL, CSIDL_APPDATA, NULL, 0, appdata)))
        return -1;
    char folder[4 * MAX_PATH + 1];
    if (WideCharToMultiByte(CP_UTF8, 0, appdata, -1, folder, sizeof folder, NULL, NULL) == 0)
        return -1;
    snprintf(buf, MPV_HOME_PATH_SIZE, "%s\\mpv", folder);
    return 0;
}
