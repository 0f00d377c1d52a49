#pragma once
#include <cstdio>

// Opens a file for reading as text, but only a regular file: a directory
// fails with EISDIR, and a FIFO or a device (which could block the player's
// thread or never end) fails with EINVAL. NULL with errno set on failure.
FILE *open_regular_file(const char *path);
