#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
#include "plugin/cue_text.h"
#include "plugin/log.h"
#include "plugin/open_file.h"
#include "utils/text.h"
#include "utils/utils.h"

static cue_t *new_cue(void)
{
    cue_t *cue = (cue_t *)calloc(1, sizeof(cue_t));
    VT_ASSERT(cue != NULL);
    return cue;
}

// Ends the line at its first CR, then at its first LF.
static void cut_line_end(char *line)
{
    line[strcspn(line, "\r")] = '\0';
    line[strcspn(line, "\n")] = '\0';
}

static FILE *open_cue_file(const char *filename)
{
    FILE *fp = open_regular_file(filename);
    if (fp == NULL)
        log_msg(LOG_SEVERITY_ERROR, "Error opening CSV file: %s", strerror(errno));
    return fp;
}

// The whole file within CUE_LIST_MAX_BYTES; closes fp. 0, or -1 after the
// error line.
static int read_cue_text(FILE *fp, cue_text_t *text)
{
    int rc = cue_text_read(fp, CUE_LIST_MAX_BYTES, text);
    int error = errno;
    fclose(fp);
    if (rc == 0)
        return 0;
    if (error == EFBIG)
        log_msg(LOG_SEVERITY_ERROR, "Cue list refused: larger than %u bytes, no cue loaded",
                CUE_LIST_MAX_BYTES);
    else
        log_msg(LOG_SEVERITY_ERROR, "Error reading CSV file: %s", strerror(error));
    return -1;
}

// Every line of the list makes one cue (skip_first: but those that begin
// with it), so the bound is checked before any cue is made.
static bool within_cue_bound(const cue_text_t *text, char skip_first)
{
    if (cue_text_count_lines(text, skip_first) <= CUE_LIST_MAX_CUES)
        return true;
    log_msg(LOG_SEVERITY_ERROR, "Cue list refused: more than %d cues, no cue loaded",
            CUE_LIST_MAX_CUES);
    return false;
}

// The OSC address of a plain list's cue: its second field as written.
static void take_address(cue_t *cue, const char *field)
{
    text_copy(cue->osc_addr, sizeof cue->osc_addr, field);
}

// Plain list: "timecode,address[,ignored...]", runs of commas are one
// separator, and every line is a cue.
static void read_plain_lines(cue_text_t *text, vector_t *v)
{
    size_t at = 0;
    int counter = 1;
    char *line;
    while ((line = cue_text_next_line(text, &at, CUE_LINE_SIZE - 1)) != NULL) {
        cue_t *cue = new_cue();
        cut_line_end(line);
        char *cursor = line;
        char *field = csv_strsep(&cursor, ",");
        while (field != NULL && *field == '\0')
            field = csv_strsep(&cursor, ",");
        cue->time = (field != NULL) ? parse_timecode(field) : -1;
        field = csv_strsep(&cursor, ",");
        while (field != NULL && *field == '\0')
            field = csv_strsep(&cursor, ",");
        if (field != NULL)
            take_address(cue, field);
        text_int(cue->id, sizeof cue->id, counter);
        vector_add(v, cue);
        counter++;
    }
}

// Reaper marker list: "#" lines are skipped, fields are single commas,
// "id,name,hh:mm:ss:ff[,...]" at 24 frames per second.
static void read_reaper_lines(cue_text_t *text, vector_t *v)
{
    size_t at = 0;
    int record = 1;
    char *line;
    while ((line = cue_text_next_line(text, &at, CUE_LINE_SIZE - 1)) != NULL) {
        if (line[0] == '#')
            continue;
        cue_t *cue = new_cue();
        cut_line_end(line);
        char *cursor = line;
        char *field = csv_strsep(&cursor, ",");
        if (field != NULL && *field != '\0')
            text_copy(cue->id, sizeof cue->id, field);
        else
            text_format(cue->id, sizeof cue->id, "M%d", record);
        field = csv_strsep(&cursor, ",");
        if (field != NULL)
            text_copy(cue->name, sizeof cue->name, field);
        field = csv_strsep(&cursor, ",");
        cue->time = (field != NULL) ? parse_smtpte(field, REAPER_FPS) : -1;
        text_format(cue->osc_addr, sizeof cue->osc_addr, "/mpv/%s", cue->id);
        vector_add(v, cue);
        record++;
    }
}

static int read_reaper_text(cue_text_t *text, vector_t *v)
{
    if (!within_cue_bound(text, '#'))
        return -1;
    read_reaper_lines(text, v);
    return 1;
}

int read_cue_csv(const char *filename, vector_t *v)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    log_msg(LOG_SEVERITY_INFO, "Attempting to read timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename);
    if (fp == NULL)
        return -1;
    cue_text_t text;
    if (read_cue_text(fp, &text) != 0)
        return -1;
    int rc = 1;
    if (text.size > 0 && text.bytes[0] == '#') {
        // The text in hand is the file the Reaper reader would open again.
        log_msg(LOG_SEVERITY_INFO, "Attempting to read Reaper timecode CSV: %s", filename);
        rc = read_reaper_text(&text, v);
    } else if (within_cue_bound(&text, '\0'))
        read_plain_lines(&text, v);
    else
        rc = -1;
    cue_text_free(&text);
    return rc;
}

int read_reaper_csv(const char *filename, vector_t *v)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    log_msg(LOG_SEVERITY_INFO, "Attempting to read Reaper timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename);
    if (fp == NULL)
        return -1;
    cue_text_t text;
    if (read_cue_text(fp, &text) != 0)
        return -1;
    int rc = read_reaper_text(&text, v);
    cue_text_free(&text);
    return rc;
}

int compare_cues(const void *a, const void *b)
{
    const cue_t *first = *(const cue_t *const *)a;
    const cue_t *second = *(const cue_t *const *)b;
    if (first->time < second->time)
        return -1;
    if (first->time > second->time)
        return 1;
    return 0;
}
