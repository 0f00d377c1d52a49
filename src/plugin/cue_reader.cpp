#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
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

// Plain list: "timecode,address[,ignored...]", runs of commas are one
// separator, and every line read is a cue.
static void read_plain_lines(FILE *fp, vector_t *v)
{
    char line[CUE_LINE_SIZE];
    int counter = 1;
    while (fgets(line, sizeof line, fp) != NULL) {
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
            text_copy(cue->osc_addr, sizeof cue->osc_addr, field);
        text_int(cue->id, sizeof cue->id, counter);
        vector_add(v, cue);
        counter++;
    }
}

int read_cue_csv(const char *filename, vector_t *v)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    log_msg(LOG_SEVERITY_INFO, "Attempting to read timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename);
    if (fp == NULL)
        return -1;
    int first = fgetc(fp);
    if (first == '#') {
        fclose(fp);
        return read_reaper_csv(filename, v);
    }
    if (first != EOF)
        ungetc(first, fp);
    read_plain_lines(fp, v);
    fclose(fp);
    return 1;
}

// Reaper marker list: "#" lines are skipped, fields are single commas,
// "id,name,hh:mm:ss:ff[,...]" at 24 frames per second.
int read_reaper_csv(const char *filename, vector_t *v)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    log_msg(LOG_SEVERITY_INFO, "Attempting to read Reaper timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename);
    if (fp == NULL)
        return -1;
    char line[CUE_LINE_SIZE];
    int record = 1;
    while (fgets(line, sizeof line, fp) != NULL) {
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
    fclose(fp);
    return 1;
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
