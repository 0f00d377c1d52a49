// Follows the TOML text closely enough to know, for each byte, whether it is
// inside a string or a comment, part of a key, or part of a value, and how
// deep the tables and arrays it belongs to are nested. Where it cannot tell,
// it errs towards refusing: a string ends at the first place where it could.
#include "plugin/config_scan.h"

#include <cstring>

namespace
{

enum lex_t { LEX_NORMAL, LEX_COMMENT, LEX_BASIC, LEX_LITERAL, LEX_ML_BASIC, LEX_ML_LITERAL };
enum mode_t_ { MODE_KEY, MODE_VALUE, MODE_HEADER };

typedef struct frame {
    bool table; // an inline table; otherwise an array
    int depth;  // levels below the root, this container included
} frame_t;

typedef struct scan {
    const char *text;
    size_t size;
    size_t at;
    unsigned line;
    size_t line_start;
    lex_t lex;
    mode_t_ mode;
    bool key_started; // the current key (or header) has begun
    bool expect_name; // a table header's first key is next
    int segments;     // parts of the current dotted key
    int header_depth; // levels that the last table header opened
    frame_t frames[CONFIG_MAX_DEPTH + 1];
    int nframes;
    unsigned char prev; // the last byte outside strings and comments
    config_scan_error_t *error;
} scan_t;

int refuse(scan_t *s, const char *reason)
{
    s->error->reason = reason;
    s->error->line = s->line;
    s->error->column = (unsigned)(s->at - s->line_start + 1);
    return -1;
}

void count_line(scan_t *s)
{
    s->line++;
    s->line_start = s->at + 1;
}

bool is_one_of(unsigned char c, const char *set)
{
    return c != '\0' && strchr(set, c) != NULL;
}

bool is_bare_key_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool next_is(const scan_t *s, size_t offset, char c)
{
    return s->at + offset < s->size && s->text[s->at + offset] == c;
}

// Levels below the root that the key or value being read reaches. Every part
// of a dotted key counts twice, since a part may name an array of tables as
// well as the table in it.
int depth_here(const scan_t *s)
{
    if (s->nframes == 0)
        return (s->mode == MODE_HEADER ? 0 : s->header_depth) + 2 * s->segments;
    const frame_t *top = &s->frames[s->nframes - 1];
    return top->table ? top->depth + 2 * s->segments : top->depth;
}

void start_key(scan_t *s, mode_t_ mode)
{
    s->mode = mode;
    s->key_started = false;
    s->segments = 1;
}

int push(scan_t *s, bool table)
{
    int depth = depth_here(s) + 1;
    if (depth > CONFIG_MAX_DEPTH || s->nframes >= CONFIG_MAX_DEPTH)
        return refuse(s, "nested too deeply");
    s->frames[s->nframes].table = table;
    s->frames[s->nframes].depth = depth;
    s->nframes++;
    if (table)
        start_key(s, MODE_KEY);
    return 0;
}

// Digits of a class, with single underscores between them; at least one.
size_t digits(const char *p, size_t n, bool (*is_digit)(char))
{
    size_t i = 0;
    if (n == 0 || !is_digit(p[0]))
        return 0;
    for (i = 1; i < n; i++) {
        if (p[i] == '_' && i + 1 < n && is_digit(p[i + 1]))
            continue;
        if (!is_digit(p[i]))
            break;
    }
    return i;
}

bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_oct(char c)
{
    return c >= '0' && c <= '7';
}

bool is_bin(char c)
{
    return c == '0' || c == '1';
}

// Exactly n decimal digits at p.
bool fixed_digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!is_dec(p[i]))
            return false;
    return true;
}

bool is_number(const char *p, size_t n)
{
    if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'o' || p[1] == 'b')) {
        bool (*klass)(char) = p[1] == 'x' ? is_hex : p[1] == 'o' ? is_oct : is_bin;
        return digits(p + 2, n - 2, klass) == n - 2;
    }
    size_t i = (p[0] == '+' || p[0] == '-') ? 1 : 0;
    if (n - i == 3 && (memcmp(p + i, "inf", 3) == 0 || memcmp(p + i, "nan", 3) == 0))
        return true;
    size_t whole = digits(p + i, n - i, is_dec);
    if (whole == 0 || (whole > 1 && p[i] == '0'))
        return false;
    i += whole;
    if (i < n && p[i] == '.') {
        size_t frac = digits(p + i + 1, n - i - 1, is_dec);
        if (frac == 0)
            return false;
        i += 1 + frac;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        i++;
        if (i < n && (p[i] == '+' || p[i] == '-'))
            i++;
        size_t exp = digits(p + i, n - i, is_dec);
        if (exp == 0)
            return false;
        i += exp;
    }
    return i == n;
}

// hh:mm:ss with an optional fraction; the length read, or 0.
size_t time_length(const char *p, size_t n)
{
    if (n < 8 || !fixed_digits(p, 2) || p[2] != ':' || !fixed_digits(p + 3, 2) || p[5] != ':' ||
        !fixed_digits(p + 6, 2))
        return 0;
    size_t i = 8;
    if (i < n && p[i] == '.') {
        size_t frac = 0;
        while (i + 1 + frac < n && is_dec(p[i + 1 + frac]))
            frac++;
        if (frac == 0)
            return 0;
        i += 1 + frac;
    }
    return i;
}

bool is_date_time(const char *p, size_t n)
{
    size_t t = time_length(p, n);
    if (t != 0)
        return t == n;
    if (n < 10 || !fixed_digits(p, 4) || p[4] != '-' || !fixed_digits(p + 5, 2) || p[7] != '-' ||
        !fixed_digits(p + 8, 2))
        return false;
    if (n == 10)
        return true;
    if (p[10] != 'T' && p[10] != 't' && p[10] != ' ')
        return false;
    t = time_length(p + 11, n - 11);
    if (t == 0)
        return false;
    size_t i = 11 + t;
    if (i == n)
        return true;
    if (p[i] == 'Z' || p[i] == 'z')
        return i + 1 == n;
    return (p[i] == '+' || p[i] == '-') && n - i == 6 && fixed_digits(p + i + 1, 2) &&
           p[i + 3] == ':' && fixed_digits(p + i + 4, 2);
}

// A value that is not a string, an array or a table: the library reads one
// up to the next space or bracket and is not safe on every text it meets
// there, so only the forms that TOML allows are let through.
bool is_scalar(const char *p, size_t n)
{
    if ((n == 4 && memcmp(p, "true", 4) == 0) || (n == 5 && memcmp(p, "false", 5) == 0))
        return true;
    return is_number(p, n) || is_date_time(p, n);
}

bool ends_bare_value(char c)
{
    return is_one_of((unsigned char)c, " \t\r\n,]}#");
}

// A bare value at s->at, read as far as the library reads it.
int bare_value(scan_t *s)
{
    size_t end = s->at;
    while (end < s->size && !ends_bare_value(s->text[end]))
        end++;
    // A date, one space and a time are one value.
    if (end - s->at == 10 && end + 1 < s->size && s->text[end] == ' ' && is_dec(s->text[end + 1])) {
        end++;
        while (end < s->size && !ends_bare_value(s->text[end]))
            end++;
    }
    for (size_t i = s->at; i < end; i++) {
        if ((unsigned char)s->text[i] >= 0x80) {
            s->at = i;
            return refuse(s, "non-ASCII character outside a string or comment");
        }
    }
    if (!is_scalar(s->text + s->at, end - s->at))
        return refuse(s, "not a TOML value");
    s->prev = (unsigned char)s->text[end - 1];
    s->at = end;
    return 0;
}

// A string delimiter at s->at; enters the string and steps past its opening.
void open_string(scan_t *s, char quote)
{
    bool multi = next_is(s, 1, quote) && next_is(s, 2, quote);
    if (quote == '"')
        s->lex = multi ? LEX_ML_BASIC : LEX_BASIC;
    else
        s->lex = multi ? LEX_ML_LITERAL : LEX_LITERAL;
    s->at += multi ? 3 : 1;
    s->key_started = true;
    s->expect_name = false;
}

// A byte outside strings and comments. Returns -1 when the text is refused.
int normal_byte(scan_t *s, unsigned char c)
{
    if (c >= 0x80)
        return refuse(s, "non-ASCII character outside a string or comment");
    if (s->expect_name && c != ' ' && c != '\t') {
        if (!is_bare_key_char(c) && c != '"' && c != '\'')
            return refuse(s, "table header without a name");
        s->expect_name = false;
    }
    if (s->mode == MODE_VALUE && !is_one_of(c, " \t\r\n,]}#[{\"'"))
        return bare_value(s);
    switch (c) {
    case '#':
        s->lex = LEX_COMMENT;
        break;
    case '"':
    case '\'':
        // The library scans a bare value up to the next space or bracket, so
        // a string that touches one would be read as plain text.
        if (!is_one_of(s->prev, " \t\r\n=[{,."))
            return refuse(s, "quote right after a bare word");
        s->prev = c;
        open_string(s, (char)c);
        return 0;
    case '\n':
        count_line(s);
        if (s->nframes == 0)
            start_key(s, MODE_KEY);
        break;
    case '.':
        if (s->mode != MODE_VALUE) {
            s->segments++;
            if (depth_here(s) > CONFIG_MAX_DEPTH)
                return refuse(s, "nested too deeply");
        }
        break;
    case '=':
        if (s->mode == MODE_KEY) {
            if (depth_here(s) > CONFIG_MAX_DEPTH)
                return refuse(s, "nested too deeply");
            s->mode = MODE_VALUE;
        }
        break;
    case '[':
        if (s->mode == MODE_KEY && s->nframes == 0 && !s->key_started) {
            start_key(s, MODE_HEADER);
            s->header_depth = 0;
            if (next_is(s, 1, '['))
                s->at++;
            s->expect_name = true;
        } else if (s->mode == MODE_VALUE) {
            if (push(s, false) != 0)
                return -1;
        }
        break;
    case '{':
        if (s->mode == MODE_VALUE && push(s, true) != 0)
            return -1;
        break;
    case ']':
        if (s->mode == MODE_HEADER) {
            s->header_depth = depth_here(s);
            s->mode = MODE_KEY;
            s->key_started = true; // nothing but a comment may follow
        } else if (s->mode == MODE_VALUE) {
            if (s->nframes == 0 || s->frames[s->nframes - 1].table)
                return refuse(s, "unbalanced brackets");
            s->nframes--;
        }
        break;
    case '}':
        if (s->nframes == 0 || !s->frames[s->nframes - 1].table)
            return refuse(s, "unbalanced brackets");
        s->nframes--;
        s->mode = MODE_VALUE;
        break;
    case ',':
        if (s->nframes > 0) {
            if (s->frames[s->nframes - 1].table)
                start_key(s, MODE_KEY);
            else
                s->mode = MODE_VALUE;
        }
        break;
    default:
        if (s->mode != MODE_VALUE && c != ' ' && c != '\t' && c != '\r')
            s->key_started = true;
        break;
    }
    s->prev = c;
    s->at++;
    return 0;
}

// Ends a multi-line string at a run of three closing quotes; up to two more
// quotes right after them still belong to the string.
bool close_multi(scan_t *s, char quote)
{
    if (!(next_is(s, 0, quote) && next_is(s, 1, quote) && next_is(s, 2, quote)))
        return false;
    s->at += 3;
    for (int extra = 0; extra < 2 && next_is(s, 0, quote); extra++)
        s->at++;
    s->lex = LEX_NORMAL;
    s->prev = (unsigned char)quote;
    return true;
}

// A backslash in a multi-line basic string. The library tests the byte after
// it, and after a line-ending backslash the first byte past the white space,
// with character classes that are broken outside ASCII.
int escape_in_multi(scan_t *s)
{
    s->at++;
    if (s->at >= s->size)
        return 0;
    unsigned char c = (unsigned char)s->text[s->at];
    if (c >= 0x80)
        return refuse(s, "non-ASCII character after a backslash");
    if (!is_one_of(c, " \t\r\n")) {
        s->at++;
        return 0;
    }
    for (; s->at < s->size && is_one_of((unsigned char)s->text[s->at], " \t\r\n"); s->at++) {
        if (s->text[s->at] == '\n')
            count_line(s);
    }
    if (s->at < s->size && (unsigned char)s->text[s->at] >= 0x80)
        return refuse(s, "non-ASCII character after a backslash");
    return 0;
}

// One step inside a string or comment; a line break that ends one is left
// for normal_byte, which counts it.
int string_step(scan_t *s, unsigned char c)
{
    switch (s->lex) {
    case LEX_COMMENT:
        if (c == '\n') {
            s->lex = LEX_NORMAL;
            return 0;
        }
        break;
    case LEX_BASIC:
        if (c == '\n') {
            s->lex = LEX_NORMAL;
            return 0;
        }
        if (c == '"') {
            s->lex = LEX_NORMAL;
            s->prev = c;
        } else if (c == '\\' && s->at + 1 < s->size && s->text[s->at + 1] != '\n')
            s->at++;
        break;
    case LEX_LITERAL:
        if (c == '\n') {
            s->lex = LEX_NORMAL;
            return 0;
        }
        if (c == '\'') {
            s->lex = LEX_NORMAL;
            s->prev = c;
        }
        break;
    case LEX_ML_BASIC:
        if (close_multi(s, '"'))
            return 0;
        if (c == '\\')
            return escape_in_multi(s);
        break;
    case LEX_ML_LITERAL:
        if (close_multi(s, '\''))
            return 0;
        break;
    case LEX_NORMAL:
        break;
    }
    if (c == '\n')
        count_line(s);
    s->at++;
    return 0;
}

} // namespace

int config_scan(const char *text, size_t size, config_scan_error_t *error)
{
    scan_t s;
    memset(&s, 0, sizeof s);
    s.text = text;
    s.size = size;
    s.line = 1;
    s.error = error;
    s.prev = '\n';
    start_key(&s, MODE_KEY);
    // A byte-order mark is not text.
    if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        s.at = s.line_start = 3;
    while (s.at < s.size) {
        unsigned char c = (unsigned char)s.text[s.at];
        if (s.lex == LEX_NORMAL) {
            if (normal_byte(&s, c) != 0)
                return -1;
        } else if (string_step(&s, c) != 0) {
            return -1;
        }
    }
    return 0;
}
