// Both notations read exactly as sscanf reads "%2d:%2d:%lf" and
// "%2d:%2d:%2d:%2d". The common forms are scanned by hand, since a cue list
// of many thousand lines spends most of its load time in sscanf and strtod;
// anything unusual in the seconds (exponents, hex, inf, nan) goes to sscanf.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "utils/utils.h"

static double invalid_timecode(void)
{
    fputs(TIMECODE_INVALID_MESSAGE, stderr);
    return -1;
}

// isspace as sscanf applies it; ASCII answered without the locale call.
static bool is_space(char c)
{
    unsigned char u = (unsigned char)c;
    if (u < 0x80)
        return u == ' ' || (u >= '\t' && u <= '\r');
    return isspace(u) != 0;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// As "%2d": white space skipped, then at most two characters, a sign
// included, with at least one digit. NULL when nothing matches.
static const char *scan_int2(const char *p, int *out)
{
    while (is_space(*p))
        p++;
    int width = 2;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        p++;
        width--;
    }
    int value = 0;
    int digits = 0;
    for (; width > 0 && is_digit(*p); width--, digits++, p++)
        value = value * 10 + (*p - '0');
    if (digits == 0)
        return NULL;
    *out = negative ? -value : value;
    return p;
}

// Reads "hh:mm:" by hand; NULL when that part does not match.
static const char *scan_hours_minutes(const char *p, int *hours, int *minutes)
{
    p = scan_int2(p, hours);
    if (p == NULL || *p != ':')
        return NULL;
    p = scan_int2(p + 1, minutes);
    if (p == NULL || *p != ':')
        return NULL;
    return p + 1;
}

// The value of a decimal number without exponent ("5", "05.25", "-1.",
// ".5") exactly as strtod gives it. With at most 15 digits (the common
// case) both the digits as an integer and the power of ten are exact
// doubles, so their quotient is the correctly rounded value, as strtod's.
static double decimal_value(const char *start)
{
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = start;
    bool negative = (*p == '-');
    if (*p == '+' || *p == '-')
        p++;
    uint64_t mantissa = 0;
    int digits = 0;
    int decimals = 0;
    for (; is_digit(*p); p++, digits++)
        mantissa = mantissa * 10 + (uint64_t)(*p - '0');
    if (*p == '.')
        for (p++; is_digit(*p); p++, digits++, decimals++)
            mantissa = mantissa * 10 + (uint64_t)(*p - '0');
    if (digits > 15)
        return strtod(start, NULL);
    double value = (double)mantissa / powers[decimals];
    return negative ? -value : value;
}

// Plain decimal seconds ("5", "05.25", "-1.", ".5"), the forms whose end
// sscanf and strtod agree on. false sends the text to sscanf.
static bool scan_plain_seconds(const char *p, double *seconds)
{
    while (is_space(*p))
        p++;
    const char *start = p;
    if (*p == '+' || *p == '-')
        p++;
    int digits = 0;
    for (; is_digit(*p); p++)
        digits++;
    if (*p == '.')
        for (p++; is_digit(*p); p++)
            digits++;
    if (digits == 0 || *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X')
        return false;
    *seconds = decimal_value(start);
    return true;
}

bool read_timecode(const char *text, double *out)
{
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    const char *rest = scan_hours_minutes(text, &hours, &minutes);
    if (rest == NULL)
        return false;
    if (!scan_plain_seconds(rest, &seconds) &&
        sscanf(text, "%2d:%2d:%lf", &hours, &minutes, &seconds) != 3)
        return false;
    // A time that is not a number compares equal to everything and would
    // break the ordering of the list, so it counts as unreadable.
    if (std::isnan(seconds))
        return false;
    *out = (double)(hours * 3600 + minutes * 60) + seconds;
    return true;
}

double parse_timecode(const char *text)
{
    if (text == NULL)
        return 0;
    double seconds = 0;
    if (!read_timecode(text, &seconds))
        return invalid_timecode();
    return seconds;
}

// "hh:mm:ss:ff" as sscanf's "%2d:%2d:%2d:%2d" reads it; false when it does not.
static bool scan_smpte(const char *text, int fps, double *out)
{
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    const char *p = scan_hours_minutes(text, &hours, &minutes);
    if (p != NULL)
        p = scan_int2(p, &seconds);
    if (p == NULL || *p != ':' || scan_int2(p + 1, &frames) == NULL)
        return false;
    // Multiplied by the reciprocal rather than divided by the rate: the two
    // differ in the last bit for some frames, and cue times must not move.
    double frame_length = 1.0 / fps;
    *out = (double)(hours * 3600 + minutes * 60 + seconds) + frames * frame_length;
    return true;
}

double parse_smtpte(const char *text, int fps)
{
    if (text == NULL)
        return 0;
    double seconds = 0;
    if (!scan_smpte(text, fps, &seconds))
        return invalid_timecode();
    return seconds;
}

// Digits at p into *value (at most 9 of them); NULL when there are none.
static const char *scan_digits(const char *p, long long *value)
{
    long long v = 0;
    int n = 0;
    for (; is_digit(*p); p++, n++) {
        if (n == 9)
            return NULL;
        v = v * 10 + (*p - '0');
    }
    if (n == 0)
        return NULL;
    *value = v;
    return p;
}

// REAPER's seconds-based forms, "h:mm:ss.fff", "m:ss.fff" and "s.fff", with
// a sign in front, and what its other time formats look like: measures.beats
// ("22.3.00") and a whole number (samples).
static int scan_reaper_seconds(const char *text, double *out)
{
    const char *p = text;
    while (is_space(*p))
        p++;
    bool negative = (*p == '-');
    if (*p == '+' || *p == '-')
        p++;
    long long parts[3] = {0, 0, 0};
    int count = 0;
    const char *last = p;
    for (;;) {
        last = p;
        p = scan_digits(p, &parts[count]);
        if (p == NULL)
            return REAPER_TIME_UNREADABLE;
        count++;
        if (*p != ':' || count == 3)
            break;
        p++;
    }
    bool fraction = (*p == '.');
    if (fraction) {
        const char *beats = ++p;
        while (is_digit(*p))
            p++;
        if (count == 1 && p > beats && *p == '.' && is_digit(p[1])) {
            for (p++; is_digit(*p); p++) {
            }
            while (is_space(*p))
                p++;
            return *p == '\0' ? REAPER_TIME_MEASURES_BEATS : REAPER_TIME_UNREADABLE;
        }
    }
    while (is_space(*p))
        p++;
    if (*p != '\0')
        return REAPER_TIME_UNREADABLE;
    if (count == 1 && !fraction)
        return REAPER_TIME_SAMPLES;
    long long whole = 0;
    if (count == 3)
        whole = parts[0] * 3600 + parts[1] * 60;
    else if (count == 2)
        whole = parts[0] * 60;
    // As parse_timecode adds them: the whole minutes, then the seconds.
    double value = (double)whole + decimal_value(last);
    *out = negative ? -value : value;
    return REAPER_TIME_OK;
}

int read_reaper_time(const char *text, int fps, double *seconds)
{
    if (scan_smpte(text, fps, seconds))
        return REAPER_TIME_OK;
    return scan_reaper_seconds(text, seconds);
}
