#include "plugin/cue.h"

// Said to the person who wrote the list: what is wrong and how to mend it.
#define REAPER_EXPORT_ADVICE                                                                       \
    "set REAPER's time format to Minutes:Seconds, Seconds or "                                     \
    "Hours:Minutes:Seconds:Frames and export again"

const char *cue_line_text(int what, int format)
{
    bool reaper = (format == CUE_FORMAT_REAPER);
    switch (what) {
    case CUE_LINE_NO_TIME:
        return reaper ? "no start time (a marker line is id,name,start)"
                      : "no time (the line is empty or holds only commas)";
    case CUE_LINE_BAD_TIME:
        return reaper ? "the start time is not hh:mm:ss:ff, h:mm:ss.fff, m:ss.fff or seconds"
                      : "the time is not hh:mm:ss (for example 00:01:30.5)";
    case CUE_LINE_MEASURES_BEATS:
        return "the start time is in REAPER's Measures.Beats format, which needs the "
               "tempo: " REAPER_EXPORT_ADVICE;
    case CUE_LINE_SAMPLES:
        return "the start time is a whole number, REAPER's Samples format, which needs the "
               "sample rate: " REAPER_EXPORT_ADVICE;
    case CUE_LINE_OPEN_QUOTE:
        return "a quoted field has no closing quote (\"), so the start time cannot be found";
    case CUE_LINE_ARGS_OPEN_QUOTE:
        return "a quoted argument has no closing quote (\"); a comma ends the address field, "
               "even inside quotes";
    case CUE_LINE_ARGS_AFTER_QUOTE:
        return "a closing quote (\") is followed by more text; put a space between arguments";
    case CUE_LINE_ARGS_RANGE:
        return "a number argument is too large: an integer runs from -2147483648 to "
               "2147483647 and a decimal number to about 3.4e38 (quote it to send it as text)";
    default:
        return "";
    }
}
