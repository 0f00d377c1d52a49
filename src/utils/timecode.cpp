// Both notations read exactly as sscanf reads "%2d:%2d:%lf" and
// "%2d:%2d:%2d:%2d". The common forms are scanned by hand, since a cue list
// of many thousand lines spends most of its load time in sscanf; anything
// unusual in the seconds (exponents, hex, inf, nan) goes to sscanf itself.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "utils/utils.h"

static double invalid_timecode(void)
{
    fprintf(stderr, "Invalid timecode format\n");
    return -1;
}

static bool is_space(char c)
{
    return isspace((unsigned char)c) != 0;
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
    *seconds = strtod(start, NULL);
    return true;
}

double parse_timecode(const char *text)
{
    if (text == NULL)
        return 0;
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    const char *rest = scan_hours_minutes(text, &hours, &minutes);
    if (rest == NULL)
        return invalid_timecode();
    if (!scan_plain_seconds(rest, &seconds) &&
        sscanf(text, "%2d:%2d:%lf", &hours, &minutes, &seconds) != 3)
        return invalid_timecode();
    // A time that is not a number compares equal to everything and would
    // break the ordering of the list, so it counts as unreadable.
    if (std::isnan(seconds))
        return invalid_timecode();
    return (double)(hours * 3600 + minutes * 60) + seconds;
}

double parse_smtpte(const char *text, int fps)
{
    if (text == NULL)
        return 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    const char *p = scan_hours_minutes(text, &hours, &minutes);
    if (p != NULL)
        p = scan_int2(p, &seconds);
    if (p == NULL || *p != ':' || scan_int2(p + 1, &frames) == NULL)
        return invalid_timecode();
    // Multiplied by the reciprocal rather than divided by the rate: the two
    // differ in the last bit for some frames, and cue times must not move.
    double frame_length = 1.0 / fps;
    return (double)(hours * 3600 + minutes * 60 + seconds) + frames * frame_length;
}
