// Both cue-list readers on any file contents. Besides the sanitizers it
// checks what holds for every file: one line never gives more than one cue
// (a long line must not turn its tail into a cue of its own), every text
// field ends inside its record, and no cue time is NaN.
#include <cmath>

#include "fuzz_support.h"
#include "plugin/cue.h"
#include "plugin/cue_args.h"
#include "plugin/plugin.h"

static FuzzScratch scratch;

// Lines as fgets sees them: ended by LF, the last one possibly without.
// skip_comments leaves out the lines that start with '#'.
static size_t count_lines(const uint8_t *data, size_t size, bool skip_comments)
{
    size_t lines = 0;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != '\n')
            continue;
        bool empty_tail = (i == size && start == size);
        bool comment = skip_comments && start < size && data[start] == '#';
        if (!empty_tail && !comment)
            lines++;
        start = i + 1;
    }
    return lines;
}

static bool terminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != NULL;
}

static void check_cues(vector_t *v, size_t max_cues, bool reaper)
{
    FUZZ_CHECK((size_t)v->count <= max_cues, "%d cues from %zu lines", v->count, max_cues);
    for (int i = 0; i < v->count; i++) {
        const cue_t *cue = (const cue_t *)vector_at(v, i);
        FUZZ_CHECK(cue != NULL, "cue %d", i);
        FUZZ_CHECK(terminated(cue->id, sizeof cue->id), "cue %d", i);
        FUZZ_CHECK(terminated(cue->name, CUE_NAME_SIZE), "cue %d", i);
        FUZZ_CHECK(terminated(cue->osc_addr, CUE_ADDR_SIZE), "cue %d", i);
        FUZZ_CHECK(!std::isnan(cue->time), "cue %d", i);
        if (reaper)
            FUZZ_CHECK(strncmp(cue->osc_addr, "/mpv/", 5) == 0, "cue %d: '%s'", i, cue->osc_addr);
        // A ready message: a plain cue's address before its first space,
        // with arguments of the five types only.
        if (cue->message != NULL) {
            const char *path = cue->message->path;
            const char *types = lo_message_get_types(cue->message->message);
            FUZZ_CHECK(!reaper, "cue %d: a Reaper cue with arguments", i);
            FUZZ_CHECK(path[0] == '/' && strchr(path, ' ') == NULL, "cue %d: '%s'", i, path);
            FUZZ_CHECK(strncmp(cue->osc_addr, path, strlen(path)) == 0, "cue %d: '%s'", i, path);
            FUZZ_CHECK(strspn(types, "ifsTF") == strlen(types), "cue %d: types '%s'", i, types);
        }
    }
}

static void read_and_check(int (*reader)(const char *, vector_t *), const std::string &file,
                           size_t max_cues, bool reaper)
{
    vector_t v;
    memset(&v, 0, sizeof v);
    vector_init(&v);
    int rc = reader(file.c_str(), &v);
    // -1 only for a list over the cue bound, which is refused whole.
    FUZZ_CHECK(rc == 1 || (rc == -1 && v.count == 0), "reader returned %d with %d cues", rc,
               v.count);
    check_cues(&v, max_cues, reaper);
    vector_sort(&v, compare_cues);
    for (int i = 1; i < v.count; i++) {
        const cue_t *a = (const cue_t *)vector_at(&v, i - 1);
        const cue_t *b = (const cue_t *)vector_at(&v, i);
        FUZZ_CHECK(a->time <= b->time, "cues %d and %d out of order after sorting", i - 1, i);
    }
    clear_cue_list(&v);
    vector_free(&v);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to standard output only (libFuzzer's -close_fd_mask
    // discards it); the system log would cost a socket per line.
    plugin_cfg.log_targets = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string file = scratch.path("list.csv");
    scratch.write(file, data, size);
    bool reaper = size > 0 && data[0] == '#';
    // The reader that the first byte chooses, then the Reaper reader on
    // every input, so that both formats see all of them.
    read_and_check(read_cue_csv, file, count_lines(data, size, reaper), reaper);
    read_and_check(read_reaper_csv, file, count_lines(data, size, true), true);
    return 0;
}
