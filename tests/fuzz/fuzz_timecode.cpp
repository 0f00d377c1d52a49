// Both timecode parsers against sscanf, which defines them: the first byte
// picks the frame rate, the rest is the text (up to its first NUL).
#include <cmath>

#include "fuzz_support.h"
#include "utils/utils.h"

static double reference_timecode(const char *text)
{
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    if (sscanf(text, "%2d:%2d:%lf", &hours, &minutes, &seconds) != 3 || std::isnan(seconds))
        return -1;
    return (double)(hours * 3600 + minutes * 60) + seconds;
}

static double reference_smpte(const char *text, int fps)
{
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    if (sscanf(text, "%2d:%2d:%2d:%2d", &hours, &minutes, &seconds, &frames) != 4)
        return -1;
    return (double)(hours * 3600 + minutes * 60 + seconds) + frames * (1.0 / fps);
}

// Equal to the last bit, so that no cue moves by a rounding.
static bool same(double a, double b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int fps = 1 + data[0] % 120;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const char *t = text.c_str();

    double got = parse_timecode(t);
    double want = reference_timecode(t);
    FUZZ_CHECK(same(got, want), "parse_timecode(\"%s\") = %.17g, sscanf gives %.17g", t, got, want);

    got = parse_smtpte(t, fps);
    want = reference_smpte(t, fps);
    FUZZ_CHECK(same(got, want), "parse_smtpte(\"%s\", %d) = %.17g, sscanf gives %.17g", t, fps, got,
               want);
    // REAPER's start times read frames exactly as parse_smtpte does, and
    // their other forms never give a time that is not a number.
    int h = 0, m = 0, sec = 0, f = 0;
    bool smpte = sscanf(t, "%2d:%2d:%2d:%2d", &h, &m, &sec, &f) == 4;
    double reaper = 0;
    int kind = read_reaper_time(t, fps, &reaper);
    if (smpte)
        FUZZ_CHECK(kind == REAPER_TIME_OK && same(reaper, want),
                   "read_reaper_time(\"%s\", %d) = %d, %.17g; sscanf gives %.17g", t, fps, kind,
                   reaper, want);
    else if (kind == REAPER_TIME_OK)
        FUZZ_CHECK(!std::isnan(reaper), "read_reaper_time(\"%s\") is not a number", t);
    return 0;
}
