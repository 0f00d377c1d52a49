#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/check.h"
#include "plugin/cue.h"
#include "plugin/cue_args.h"
#include "plugin/cue_text.h"
#include "plugin/log.h"
#include "plugin/open_file.h"
#include "utils/text.h"
#include "utils/utils.h"

// Lines of one kind that never fire, for the one log line about them.
typedef struct line_tally {
    int count;
    int first_line;
} line_tally_t;

// Ends the line at its first CR (its line feed is gone already).
static void cut_line_end(char *line, size_t length)
{
    char *cr = (char *)memchr(line, '\r', length);
    if (cr != NULL)
        *cr = '\0';
}

// An error line that also tells a checking tool why the list is not read.
static void list_error(cue_notes_t *notes, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static void list_error(cue_notes_t *notes, const char *format, ...)
{
    char message[LOG_MSG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    log_msg(LOG_SEVERITY_ERROR, "%s", message);
    if (notes != NULL)
        text_copy(notes->error, sizeof notes->error, message);
}

static FILE *open_cue_file(const char *filename, cue_notes_t *notes)
{
    FILE *fp = open_regular_file(filename);
    if (fp == NULL)
        list_error(notes, "Error opening CSV file: %s", strerror(errno));
    return fp;
}

// The whole file within CUE_LIST_MAX_BYTES; closes fp. 0, or -1 after the
// error line.
static int read_cue_text(FILE *fp, cue_text_t *text, cue_notes_t *notes)
{
    int rc = cue_text_read(fp, CUE_LIST_MAX_BYTES, text);
    int error = errno;
    fclose(fp);
    if (rc == 0)
        return 0;
    if (error == EFBIG)
        list_error(notes, "Cue list refused: larger than %u bytes, no cue loaded",
                   CUE_LIST_MAX_BYTES);
    else
        list_error(notes, "Error reading CSV file: %s", strerror(error));
    return -1;
}

// Every line of the list makes one cue (skip_first: but those that begin
// with it), so the bound is checked before any cue is made, and an empty
// vector gets its slots at once.
static bool within_cue_bound(const cue_text_t *text, char skip_first, vector_t *v,
                             cue_notes_t *notes)
{
    size_t cues = cue_text_count_lines(text, skip_first);
    if (cues > CUE_LIST_MAX_CUES) {
        list_error(notes, "Cue list refused: more than %d cues, no cue loaded", CUE_LIST_MAX_CUES);
        return false;
    }
    if (v->capacity == 0 && cues > 0)
        vector_init_with_size(v, (int)cues);
    return true;
}

static void add_cue(vector_t *v, cue_t *cue, int line, int what, const char *time_text,
                    cue_notes_t *notes)
{
    vector_add(v, cue);
    if (notes != NULL && notes->on_cue != NULL)
        notes->on_cue(notes->ctx, cue, line, what, time_text);
}

// The checking tool words unreadable times itself.
static void complain_about_time(const cue_notes_t *notes)
{
    if (notes == NULL)
        fputs(TIMECODE_INVALID_MESSAGE, stderr);
}

// A plain list's cue, its OSC address taken from the line's second field as
// written (NULL: the line has none, and the address is empty).
static cue_t *new_plain_cue(const char *address_field)
{
    if (address_field == NULL)
        return cue_new("", 0, "", 0);
    return cue_new("", 0, address_field, strlen(address_field));
}

// The next field of a plain list, where a run of commas is one separator
// and leading commas are skipped, so no field is empty; NULL when none is
// left. csv_strsep(cursor, ",") with the empty fields passed over.
static char *next_plain_field(char **cursor)
{
    char *p = *cursor;
    if (p == NULL)
        return NULL;
    while (*p == ',')
        p++;
    if (*p == '\0') {
        *cursor = NULL;
        return NULL;
    }
    char *start = p;
    while (*p != ',' && *p != '\0')
        p++;
    if (*p == ',') {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = NULL;
    }
    return start;
}

// Plain list: "timecode,address[,ignored...]", runs of commas are one
// separator, and every line is a cue.
static void read_plain_lines(cue_text_t *text, vector_t *v, cue_notes_t *notes)
{
    size_t at = 0;
    int counter = 1;
    size_t length = 0;
    cue_args_report_t bad_args = {0};
    char *line;
    while ((line = cue_text_next_line(text, &at, CUE_LINE_SIZE - 1, &length)) != NULL) {
        cut_line_end(line, length);
        char *cursor = line;
        char *time_field = next_plain_field(&cursor);
        char *address_field = next_plain_field(&cursor);
        cue_t *cue = new_plain_cue(address_field);
        int what = CUE_LINE_FINE;
        if (time_field == NULL) {
            what = CUE_LINE_NO_TIME;
        } else if (!read_timecode(time_field, &cue->time)) {
            what = CUE_LINE_BAD_TIME;
            cue->time = -1;
            complain_about_time(notes);
        }
        int args = cue_attach_args(cue, address_field);
        if (args != CUE_LINE_FINE) {
            cue->time = -1;
            if (what == CUE_LINE_FINE)
                what = args;
            cue_args_report_line(&bad_args, counter, args, address_field);
        }
        text_int(cue->id, sizeof cue->id, counter);
        add_cue(v, cue, counter, what, time_field, notes);
        counter++;
    }
    cue_args_report_end(&bad_args);
}

// A Reaper start time: CUE_LINE_FINE with cue->time set, or why not.
static int read_start_time(cue_t *cue, const char *field, const cue_notes_t *notes)
{
    cue->time = -1;
    double seconds = 0;
    switch (read_reaper_time(field, REAPER_FPS, &seconds)) {
    case REAPER_TIME_OK:
        cue->time = seconds;
        return CUE_LINE_FINE;
    case REAPER_TIME_MEASURES_BEATS:
        complain_about_time(notes);
        return CUE_LINE_MEASURES_BEATS;
    case REAPER_TIME_SAMPLES:
        complain_about_time(notes);
        return CUE_LINE_SAMPLES;
    default:
        complain_about_time(notes);
        return CUE_LINE_BAD_TIME;
    }
}

static void tally(line_tally_t *t, int line)
{
    if (t->count++ == 0)
        t->first_line = line;
}

// One line for each kind of marker that REAPER wrote in a way that cannot
// fire, so that the technician learns why and what to change.
static void log_tally(const line_tally_t *t, int what)
{
    if (t->count > 0)
        log_msg(LOG_SEVERITY_ERROR, "%d %s, first on line %d: %s", t->count,
                t->count == 1 ? "marker never fires" : "markers never fire", t->first_line,
                cue_line_text(what, CUE_FORMAT_REAPER));
}

// Reaper marker list: "#" lines are skipped, fields are single commas and
// may be quoted, "id,name,start[,...]" with the start as hh:mm:ss:ff at 24
// frames per second or in REAPER's seconds-based forms.
static void read_reaper_lines(cue_text_t *text, vector_t *v, cue_notes_t *notes)
{
    size_t at = 0;
    int record = 1;
    int line_number = 0;
    line_tally_t measures = {0, 0};
    line_tally_t samples = {0, 0};
    line_tally_t open_quotes = {0, 0};
    size_t length = 0;
    char *line;
    while ((line = cue_text_next_line(text, &at, CUE_LINE_SIZE - 1, &length)) != NULL) {
        line_number++;
        if (line[0] == '#')
            continue;
        cut_line_end(line, length);
        char *cursor = line;
        bool open_quote = false;
        char id[CUE_ID_SIZE] = {};
        char *field = csv_quoted_field(&cursor, ',', &open_quote);
        if (field != NULL && *field != '\0')
            text_copy(id, sizeof id, field);
        else
            text_format(id, sizeof id, "M%d", record);
        char *name = csv_quoted_field(&cursor, ',', &open_quote);
        field = csv_quoted_field(&cursor, ',', &open_quote);
        char address[sizeof "/mpv/" + CUE_ID_SIZE];
        size_t id_length = strlen(id);
        memcpy(address, "/mpv/", 5);
        memcpy(address + 5, id, id_length + 1);
        size_t address_length = 5 + id_length;
        cue_t *cue = cue_new(name != NULL ? name : "", name != NULL ? strlen(name) : 0, address,
                             address_length);
        memcpy(cue->id, id, sizeof id);
        const char *time_text = open_quote ? NULL : field;
        int what = CUE_LINE_NO_TIME;
        if (open_quote)
            what = CUE_LINE_OPEN_QUOTE;
        else if (field != NULL)
            what = read_start_time(cue, field, notes);
        if (what == CUE_LINE_MEASURES_BEATS)
            tally(&measures, line_number);
        else if (what == CUE_LINE_SAMPLES)
            tally(&samples, line_number);
        else if (what == CUE_LINE_OPEN_QUOTE)
            tally(&open_quotes, line_number);
        add_cue(v, cue, line_number, what, time_text, notes);
        record++;
    }
    log_tally(&measures, CUE_LINE_MEASURES_BEATS);
    log_tally(&samples, CUE_LINE_SAMPLES);
    log_tally(&open_quotes, CUE_LINE_OPEN_QUOTE);
}

static int read_reaper_text(cue_text_t *text, vector_t *v, cue_notes_t *notes)
{
    if (notes != NULL)
        notes->format = CUE_FORMAT_REAPER;
    if (!within_cue_bound(text, '#', v, notes))
        return -1;
    read_reaper_lines(text, v, notes);
    return 1;
}

int read_cue_list(const char *filename, vector_t *v, cue_notes_t *notes)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    if (notes != NULL) {
        notes->format = 0;
        notes->error[0] = '\0';
    }
    log_msg(LOG_SEVERITY_INFO, "Attempting to read timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename, notes);
    if (fp == NULL)
        return -1;
    cue_text_t text;
    if (read_cue_text(fp, &text, notes) != 0)
        return -1;
    int rc = 1;
    if (text.size > 0 && text.bytes[0] == '#') {
        // The text in hand is the file the Reaper reader would open again.
        log_msg(LOG_SEVERITY_INFO, "Attempting to read Reaper timecode CSV: %s", filename);
        rc = read_reaper_text(&text, v, notes);
    } else {
        if (notes != NULL)
            notes->format = CUE_FORMAT_PLAIN;
        if (within_cue_bound(&text, '\0', v, notes))
            read_plain_lines(&text, v, notes);
        else
            rc = -1;
    }
    cue_text_free(&text);
    return rc;
}

int read_cue_csv(const char *filename, vector_t *v)
{
    return read_cue_list(filename, v, NULL);
}

int read_reaper_csv(const char *filename, vector_t *v)
{
    VT_ASSERT(filename);
    VT_ASSERT(v);
    log_msg(LOG_SEVERITY_INFO, "Attempting to read Reaper timecode CSV: %s", filename);
    FILE *fp = open_cue_file(filename, NULL);
    if (fp == NULL)
        return -1;
    cue_text_t text;
    if (read_cue_text(fp, &text, NULL) != 0)
        return -1;
    int rc = read_reaper_text(&text, v, NULL);
    cue_text_free(&text);
    return rc;
}
