#include "plugin/cue_args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/check.h"
#include "plugin/log.h"

// Lines logged one by one before the rest is only counted.
static const int REPORT_LINES = 10;

bool cue_field_has_args(const char *field)
{
    return field != NULL && field[0] == '/' && strchr(field, ' ') != NULL;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// [+-]digits
static bool is_integer(const char *word, size_t length)
{
    size_t i = (word[0] == '+' || word[0] == '-') ? 1 : 0;
    if (i == length)
        return false;
    for (; i < length; i++)
        if (!is_digit(word[i]))
            return false;
    return true;
}

// [+-](digits.[digits] | .digits | digits)[(e|E)[+-]digits], with a point or
// an exponent: no hexadecimal, "inf" or "nan", which stay words.
static bool is_decimal(const char *word, size_t length)
{
    size_t i = (word[0] == '+' || word[0] == '-') ? 1 : 0;
    size_t digits = 0;
    bool point = false;
    bool exponent = false;
    while (i < length && is_digit(word[i]))
        i++, digits++;
    if (i < length && word[i] == '.') {
        point = true;
        i++;
        while (i < length && is_digit(word[i]))
            i++, digits++;
    }
    if (digits == 0)
        return false;
    if (i < length && (word[i] == 'e' || word[i] == 'E')) {
        exponent = true;
        i++;
        if (i < length && (word[i] == '+' || word[i] == '-'))
            i++;
        size_t exponent_digits = 0;
        while (i < length && is_digit(word[i]))
            i++, exponent_digits++;
        if (exponent_digits == 0)
            return false;
    }
    return i == length && (point || exponent);
}

// One unquoted word, NUL-terminated in a copy of its own (the field stays
// as written); CUE_LINE_FINE or CUE_LINE_ARGS_RANGE.
static int add_word(lo_message m, const char *word, size_t length)
{
    char text[CUE_LINE_SIZE];
    VT_ASSERT(length < sizeof text);
    memcpy(text, word, length);
    text[length] = '\0';
    if (strcmp(text, "true") == 0) {
        lo_message_add_true(m);
        return CUE_LINE_FINE;
    }
    if (strcmp(text, "false") == 0) {
        lo_message_add_false(m);
        return CUE_LINE_FINE;
    }
    if (is_integer(text, length)) {
        errno = 0;
        long long value = strtoll(text, NULL, 10);
        if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            return CUE_LINE_ARGS_RANGE;
        lo_message_add_int32(m, (int32_t)value);
        return CUE_LINE_FINE;
    }
    if (is_decimal(text, length)) {
        double value = strtod(text, NULL);
        if (!std::isfinite((float)value))
            return CUE_LINE_ARGS_RANGE;
        lo_message_add_float(m, (float)value);
        return CUE_LINE_FINE;
    }
    lo_message_add_string(m, text);
    return CUE_LINE_FINE;
}

// The arguments from p on; CUE_LINE_FINE or what is wrong with them.
static int add_arguments(lo_message m, const char *p)
{
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return CUE_LINE_FINE;
        if (*p == '"') {
            char text[CUE_LINE_SIZE];
            size_t length = 0;
            p++;
            while (*p != '"') {
                if (*p == '\0')
                    return CUE_LINE_ARGS_OPEN_QUOTE;
                // Only \" and \\ are escapes; any other backslash is itself.
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                    p++;
                VT_ASSERT(length < sizeof text - 1);
                text[length++] = *p++;
            }
            text[length] = '\0';
            p++;
            if (*p != ' ' && *p != '\0')
                return CUE_LINE_ARGS_AFTER_QUOTE;
            lo_message_add_string(m, text);
            continue;
        }
        const char *start = p;
        while (*p != ' ' && *p != '\0')
            p++;
        int what = add_word(m, start, (size_t)(p - start));
        if (what != CUE_LINE_FINE)
            return what;
    }
}

cue_message_t *cue_message_parse(const char *field, int *what)
{
    VT_ASSERT(field);
    VT_ASSERT(what);
    const char *space = strchr(field, ' ');
    VT_ASSERT(field[0] == '/' && space != NULL);
    // The address is cut as an address without arguments is; the
    // arguments are read whole, so that no number is cut short.
    size_t path_length = (size_t)(space - field);
    if (path_length > CUE_ADDR_SIZE - 1)
        path_length = CUE_ADDR_SIZE - 1;
    // One block: the record, then its address.
    void *block = malloc(sizeof(cue_message_t) + path_length + 1);
    lo_message message = lo_message_new();
    VT_ASSERT(block != NULL && message != NULL);
    cue_message_t *m = new (block) cue_message_t();
    char *path = (char *)(m + 1);
    memcpy(path, field, path_length);
    path[path_length] = '\0';
    m->holders = 1;
    m->message = message;
    m->path = path;
    *what = add_arguments(message, space);
    if (*what != CUE_LINE_FINE) {
        cue_message_release(m);
        return NULL;
    }
    return m;
}

int cue_attach_args(cue_t *cue, const char *field)
{
    VT_ASSERT(cue);
    if (!cue_field_has_args(field))
        return CUE_LINE_FINE;
    int what = CUE_LINE_FINE;
    cue->message = cue_message_parse(field, &what);
    return what;
}

cue_message_t *cue_message_hold(cue_message_t *m)
{
    if (m != NULL)
        m->holders.fetch_add(1, std::memory_order_relaxed);
    return m;
}

void cue_message_release(cue_message_t *m)
{
    if (m == NULL || m->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    lo_message_free(m->message);
    m->~cue_message_t();
    free(m);
}

void cue_free(cue_t *cue)
{
    if (cue == NULL)
        return;
    cue_message_release(cue->message);
    free(cue);
}

void cue_args_report_line(cue_args_report_t *r, int line, int what, const char *field)
{
    VT_ASSERT(r);
    if (++r->count <= REPORT_LINES)
        log_msg(LOG_SEVERITY_ERROR, "Cue on line %d never fires: %s: %s", line,
                cue_line_text(what, CUE_FORMAT_PLAIN), field);
}

void cue_args_report_end(const cue_args_report_t *r)
{
    VT_ASSERT(r);
    if (r->count > REPORT_LINES)
        log_msg(LOG_SEVERITY_ERROR,
                "%d more cues never fire because their arguments do not read; vantrel-cues "
                "lists them all",
                r->count - REPORT_LINES);
}
