#include <cmath>
#include <cstdio>

#include "utils/utils.h"

static double invalid_timecode(void)
{
    fprintf(stderr, "Invalid timecode format\n");
    return -1;
}

double parse_timecode(const char *text)
{
    if (text == NULL)
        return 0;
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    if (sscanf(text, "%2d:%2d:%lf", &hours, &minutes, &seconds) != 3)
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
    if (sscanf(text, "%2d:%2d:%2d:%2d", &hours, &minutes, &seconds, &frames) != 4)
        return invalid_timecode();
    // Multiplied by the reciprocal rather than divided by the rate: the two
    // differ in the last bit for some frames, and cue times must not move.
    double frame_length = 1.0 / fps;
    return (double)(hours * 3600 + minutes * 60 + seconds) + frames * frame_length;
}
