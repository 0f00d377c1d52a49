// The two timecode notations and the CSV field splitter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "utils/utils.h"

namespace
{

const double BAD = -1; // what an unreadable field gives
const double INF = std::numeric_limits<double>::infinity();
const char *const INVALID = "Invalid timecode format\n";

struct timecode_case_t {
    const char *text;
    double plain; // parse_timecode
    double smpte; // parse_smtpte at 24 frames per second
};

// -1 is also a readable plain value ("-0:0:1"), so whether a field was
// unreadable is told by the message, never by the value alone.
void expect_parse(const char *what, double (*parse)(const char *), const char *text,
                  double expected, bool unreadable)
{
    SCOPED_TRACE(what);
    testing::internal::CaptureStderr();
    double got = parse(text);
    std::string err = testing::internal::GetCapturedStderr();
    if (std::isinf(expected))
        EXPECT_EQ(got, expected);
    else
        EXPECT_DOUBLE_EQ(got, expected);
    EXPECT_EQ(err, unreadable ? INVALID : "");
}

double smpte24(const char *text)
{
    return parse_smtpte(text, 24);
}

} // namespace

TEST(Timecode, PlainAndSmpteTable)
{
    const timecode_case_t cases[] = {
        {"0:1:2.5", 62.5, BAD},
        {"00:75:00", 4500, BAD},
        {"00:00:05.25", 5.25, BAD},
        {" 00:00:05", 5, BAD},
        {"00:00:05abc", 5, BAD},
        {"00:00:05:12", 5, 5.5},
        {"00:00:00:48", 0, 2.0},
        {"100:00:00", BAD, BAD},
        {"00:05", BAD, BAD},
        {"-1:30:00", -1800, BAD},
        // The two-character width includes the sign.
        {"-10:00:00", BAD, BAD},
        {"+1:00:00", 3600, BAD},
        {"-1:00:00:00", -3600, -3600},
        // White space before a number is skipped, before a colon it is not.
        {"00: 01: 05", 65, BAD},
        {"00 :01:05", BAD, BAD},
        {"00:00:1e1", 10, BAD},
        {"01:02:03:04", 3723, 3723 + 4 * (1.0 / 24)},
        {"", BAD, BAD},
        {"garbage", BAD, BAD},
        // Not-a-number never becomes a cue time: it would break the sort.
        {"00:00:nan", BAD, BAD},
        {"00:00:NAN", BAD, BAD},
        {"00:00:-nan", BAD, BAD},
        {"00:00:nan(1)", BAD, BAD},
        // Infinity is an ordinary (very late, or very early) time.
        {"00:00:inf", INF, BAD},
        {"00:00:infinity", INF, BAD},
        {"00:00:-inf", -INF, BAD},
    };
    for (const timecode_case_t &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // No row of the table reads as exactly -1, so BAD marks the unreadable ones.
        expect_parse("plain", parse_timecode, c.text, c.plain, c.plain == BAD);
        expect_parse("smpte", smpte24, c.text, c.smpte, c.smpte == BAD);
    }
}

TEST(Timecode, NullTextIsZeroWithoutMessage)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_timecode(NULL), 0);
    EXPECT_EQ(parse_smtpte(NULL, 24), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Timecode, ReadableMinusOneIsNotAnError)
{
    // A plain time of exactly -1 s is readable and gives no message.
    expect_parse("plain", parse_timecode, "-0:0:-1", -1, false);
}

// Frames are multiplied by the reciprocal of the rate, not divided by the
// rate; the two differ in the last bit for some frames, so compare bits.
TEST(Timecode, SmpteFramesUseReciprocalExactly)
{
    const int rates[] = {24, 25, 30};
    for (int fps : rates) {
        int differs_from_division = 0;
        for (int f = 0; f < 2 * fps && f < 100; f++) {
            char text[32];
            snprintf(text, sizeof text, "00:00:05:%02d", f);
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(fps) + " fps");
            double expected = (double)5 + f * (1.0 / fps);
            double got = parse_smtpte(text, fps);
            EXPECT_EQ(got, expected);
            if (expected != (double)5 + f / (double)fps)
                differs_from_division++;
        }
        if (fps == 24) {
            // Otherwise this test could not tell the two computations apart.
            EXPECT_GT(differs_from_division, 0);
        }
    }
}

// REAPER's start times: frames exactly as parse_smtpte reads them, then the
// seconds-based forms; the two formats that need the tempo or the sample
// rate are told apart from other unreadable text.
TEST(ReaperTime, FormsAndKinds)
{
    struct reaper_case_t {
        const char *text;
        int kind;
        double seconds;
    };
    const int OK = REAPER_TIME_OK;
    const int BAD_ = REAPER_TIME_UNREADABLE;
    const reaper_case_t cases[] = {
        {"00:00:05:12", OK, 5.5},
        {"00:00:00:48", OK, 2.0},
        {"00:00:05:12junk", OK, 5.5}, // as parse_smtpte: the rest is ignored
        {"-1:00:00:00", OK, -3600},
        {"0:08.461", OK, 8.461},
        {"1:02:03.500", OK, 3723.5},
        {"75:00.250", OK, 4500.25},
        {"0:00:05", OK, 5},
        {"1:30", OK, 90},
        {"38.131", OK, 38.131},
        {"0.000", OK, 0},
        {"5.", OK, 5},
        {" 0:08.461 ", OK, 8.461},
        {"-0:01.500", OK, -1.5},
        {"+2.5", OK, 2.5},
        {"1.1.00", REAPER_TIME_MEASURES_BEATS, 0},
        {"22.3.00", REAPER_TIME_MEASURES_BEATS, 0},
        {"-1.4.50", REAPER_TIME_MEASURES_BEATS, 0},
        {"264600", REAPER_TIME_SAMPLES, 0},
        {"0", REAPER_TIME_SAMPLES, 0},
        {"", BAD_, 0},
        {"abc", BAD_, 0},
        {"0:08.461x", BAD_, 0},
        {"1:2:3:4:5.0", OK, 3723 + 4 * (1.0 / 24)}, // frames read first, the rest ignored
        {"1:2:3.5:4", BAD_, 0},
        {".5", BAD_, 0},
        {"1e1", BAD_, 0},
        {"1.1.", BAD_, 0},
        {"1..00", BAD_, 0},
        {"0:", BAD_, 0},
        {"1234567890.5", BAD_, 0}, // more digits than any show needs
        {"nan", BAD_, 0},
    };
    for (const reaper_case_t &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        double seconds = -12345;
        testing::internal::CaptureStderr();
        int kind = read_reaper_time(c.text, 24, &seconds);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(kind, c.kind);
        if (c.kind == OK) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

TEST(CsvQuotedField, QuotesAndEscapes)
{
    struct quoted_case_t {
        const char *text;
        std::vector<std::string> fields;
        bool open;
    };
    const quoted_case_t cases[] = {
        {"a,b,c", {"a", "b", "c"}, false},
        {"a,,b", {"a", "", "b"}, false},
        {"\"x,y\",z", {"x,y", "z"}, false},
        {"\"\",z", {"", "z"}, false},
        {"\"say \"\"hi\"\"\",z", {"say \"hi\"", "z"}, false},
        {"\"\"\"\"", {"\""}, false},
        {"a,\"b,c\"", {"a", "b,c"}, false},
        {"\"ab\"cd,e", {"abcd", "e"}, false},
        {"a\"b,c", {"a\"b", "c"}, false}, // a quote inside a field is a character
        {"\"open,c", {"open,c"}, true},
        {"a,\"open \"\"", {"a", "open \""}, true},
    };
    for (const quoted_case_t &c : cases) {
        SCOPED_TRACE(std::string("text ") + c.text);
        std::string buffer = c.text;
        char *cursor = buffer.data();
        bool open = false;
        std::vector<std::string> got;
        char *field;
        while ((field = csv_quoted_field(&cursor, ',', &open)) != NULL)
            got.push_back(field);
        EXPECT_EQ(got, c.fields);
        EXPECT_EQ(open, c.open);
    }
}

TEST(CsvStrsep, SplitsFieldsAndEndsWithNull)
{
    struct split_case_t {
        const char *text;
        const char *delims;
        std::vector<std::string> fields;
    };
    const split_case_t cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a", ""}},
        {"", ",", {""}},
        {",,", ",", {"", "", ""}},
        // No quoting: a double quote is an ordinary character.
        {"\"x,y\",z", ",", {"\"x", "y\"", "z"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"a b", ",", {"a b"}},
    };
    for (const split_case_t &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        std::string buffer = c.text;
        char *cursor = buffer.data();
        std::vector<std::string> got;
        for (size_t i = 0; i < c.fields.size(); i++) {
            char *field = csv_strsep(&cursor, c.delims);
            ASSERT_NE(field, nullptr) << "field " << i;
            // Fields point into the caller's text, which is cut in place.
            EXPECT_GE(field, buffer.data());
            EXPECT_LE(field, buffer.data() + buffer.size());
            got.push_back(field);
            if (i + 1 < c.fields.size()) {
                EXPECT_NE(cursor, nullptr) << "cursor ended early after field " << i;
            }
        }
        EXPECT_EQ(got, c.fields);
        // The last field leaves the cursor null, and so does every call after it.
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(csv_strsep(&cursor, c.delims), nullptr);
        EXPECT_EQ(cursor, nullptr);
    }
}

TEST(CsvStrsep, NullCursorGivesNull)
{
    char *cursor = NULL;
    EXPECT_EQ(csv_strsep(&cursor, ","), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

namespace
{

// The parsers scan the common forms by hand; this holds them to sscanf's own
// reading of the two notations on every kind of text a cue file may hold.
double sscanf_timecode(const char *text)
{
    int h = 0, m = 0;
    double s = 0;
    if (sscanf(text, "%2d:%2d:%lf", &h, &m, &s) != 3 || std::isnan(s))
        return -1;
    return (double)(h * 3600 + m * 60) + s;
}

double sscanf_smpte(const char *text, int fps)
{
    int h = 0, m = 0, s = 0, f = 0;
    if (sscanf(text, "%2d:%2d:%2d:%2d", &h, &m, &s, &f) != 4)
        return -1;
    return (double)(h * 3600 + m * 60 + s) + f * (1.0 / fps);
}

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(TimecodeAgainstSscanf, AgreesOnGeneratedTexts)
{
    static const char alphabet[] = "0123456789::::..+- \t\neExXinfaINFApP,/#";
    std::mt19937 rng(1220);
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> length(0, 14);
    std::vector<std::string> texts = {
        "00:00:05.25", "1:2:3",     "00:00:5e",       "00:00:5e+",  "00:00:0x", "00:00:0x1p4",
        "00:00:.",     "00:00:-.5", "00:00:infinity", "00:00:+nan", "00:00: 7", "-1:-1:-1",
        "+1:+1:+1.5",  "1 :2:3",    "00:00:05:12",    "99:99:99:99"};
    for (int i = 0; i < 20000; i++) {
        std::string t;
        for (int n = length(rng); n > 0; n--)
            t += alphabet[pick(rng)];
        texts.push_back(t);
        // Near-timecodes too, where the two readings are most likely to part.
        char prefix[16];
        snprintf(prefix, sizeof prefix, "0%d:%d:", i % 10, i % 61);
        texts.push_back(std::string(prefix).append(t));
    }
    testing::internal::CaptureStderr();
    int mismatches = 0;
    for (const std::string &t : texts) {
        double fast = parse_timecode(t.c_str());
        double fast_smpte = parse_smtpte(t.c_str(), 24);
        if (!same(fast, sscanf_timecode(t.c_str())) ||
            !same(fast_smpte, sscanf_smpte(t.c_str(), 24))) {
            if (++mismatches < 10)
                ADD_FAILURE() << "text \"" << t << "\": " << fast << " / " << fast_smpte;
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mismatches, 0);
}

// Seconds are added up by hand for up to 15 digits; every such value must be
// the bits strtod gives, and so must the longer ones it is left to.
TEST(TimecodeAgainstSscanf, DecimalSecondsToTheLastBit)
{
    std::mt19937_64 rng(1221);
    int mismatches = 0;
    for (int i = 0; i < 200000; i++) {
        int whole = (int)(rng() % 8);
        int decimals = (int)(rng() % 18);
        std::string digits;
        for (int d = 0; d < whole + decimals; d++)
            digits += (char)('0' + rng() % 10);
        std::string seconds = digits.substr(0, whole);
        if (decimals > 0 || rng() % 2)
            seconds.append(".").append(digits, whole, std::string::npos);
        if (seconds.empty() || seconds == ".")
            continue;
        const char *sign = (rng() % 8 == 0) ? "-" : "";
        char text[64];
        char reaper[64];
        snprintf(text, sizeof text, "01:02:%s%s", sign, seconds.c_str());
        snprintf(reaper, sizeof reaper, "%s1:02:%s", sign, seconds.c_str());
        double got = parse_timecode(text);
        double expected = sscanf_timecode(text);
        double reaper_got = 0;
        bool reaper_ok = read_reaper_time(reaper, 24, &reaper_got) == REAPER_TIME_OK;
        double reaper_expected = 3720 + strtod(seconds.c_str(), NULL);
        if (*sign)
            reaper_expected = -reaper_expected;
        if (!same(got, expected) ||
            (whole > 0 && (!reaper_ok || !same(reaper_got, reaper_expected)))) {
            if (++mismatches < 10)
                ADD_FAILURE() << text << ": " << got << " against " << expected << "; " << reaper
                              << ": " << reaper_got;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
