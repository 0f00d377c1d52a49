#pragma once
// Shared pieces of the fuzz targets: a scratch file that the readers open
// by name, and a failed property that libFuzzer records as a crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Standard error as it was before libFuzzer's -close_fd_mask closed it,
// so that a failed property is still told.
inline const int fuzz_report_fd = dup(2);

// Stops the run with the input that broke a property; libFuzzer saves it.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            dprintf(fuzz_report_fd, "Property failed: %s: ", #cond);                               \
            dprintf(fuzz_report_fd, __VA_ARGS__);                                                  \
            dprintf(fuzz_report_fd, "\n");                                                         \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A private folder made at start-up and removed at exit, one per process
// (libFuzzer's -jobs and -fork run several side by side).
class FuzzScratch
{
  public:
    FuzzScratch()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == NULL) {
            perror("mkdtemp");
            abort();
        }
        dir_ = pattern;
    }
    ~FuzzScratch()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    FuzzScratch(const FuzzScratch &) = delete;
    FuzzScratch &operator=(const FuzzScratch &) = delete;

    std::string path(const char *name)
    {
        std::string p = dir_ + "/" + name;
        for (const std::string &f : files_)
            if (f == p)
                return p;
        files_.push_back(p);
        return p;
    }

    // Replaces the file's contents with exactly these bytes.
    void write(const std::string &file, const uint8_t *data, size_t size)
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            perror("open");
            abort();
        }
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n <= 0) {
                perror("write");
                abort();
            }
            data += n;
            size -= (size_t)n;
        }
        close(fd);
    }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};
