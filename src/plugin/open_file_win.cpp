// Windows: paths from mpv and from the configuration are UTF-8, which the C
// runtime's fopen would read in the ANSI code page.
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <io.h>

#include "plugin/open_file.h"

// The path as UTF-16: read as UTF-8, or else in the ANSI code page. NULL with
// errno set when it cannot be converted or memory runs out.
static wchar_t *wide_path(const char *path)
{
    UINT codepage = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    int length = MultiByteToWideChar(codepage, flags, path, -1, NULL, 0);
    if (length <= 0) {
        codepage = CP_ACP;
        flags = 0;
        length = MultiByteToWideChar(codepage, flags, path, -1, NULL, 0);
    }
    if (length <= 0) {
        errno = EINVAL;
        return NULL;
    }
    wchar_t *wide = (wchar_t *)malloc((size_t)length * sizeof(wchar_t));
    if (wide == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    MultiByteToWideChar(codepage, flags, path, -1, wide, length);
    return wide;
}

FILE *open_regular_file(const char *path)
{
    wchar_t *wide = wide_path(path);
    if (wide == NULL)
        return NULL;
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        free(wide);
        errno = EISDIR;
        return NULL;
    }
    // Binary: the readers see the same bytes as on POSIX and cut CR LF
    // themselves; text mode would also end the file at a Ctrl-Z.
    FILE *fp = _wfopen(wide, L"rb");
    int error = errno;
    free(wide);
    if (fp == NULL) {
        errno = error;
        return NULL;
    }
    // Consoles, pipes and other devices could block the player's thread.
    if (GetFileType((HANDLE)_get_osfhandle(_fileno(fp))) != FILE_TYPE_DISK) {
        fclose(fp);
        errno = EINVAL;
        return NULL;
    }
    return fp;
}
