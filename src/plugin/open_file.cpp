#include "plugin/open_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *open_regular_file(const char *path)
{
    // Non-blocking, so that opening a FIFO cannot hang; cleared again below.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return NULL;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    FILE *fp = NULL;
    if (error == 0) {
        fp = fdopen(fd, "r");
        if (fp == NULL)
            error = errno;
    }
    if (fp == NULL) {
        close(fd);
        errno = error;
    }
    return fp;
}
